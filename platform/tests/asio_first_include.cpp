// Includes asio before any standard header, as some of the code base's files do, and tells how
// asio chose its allocator here (see asio_allocation_test.cpp).
#include <asio/detail/config.hpp>

namespace tessaline::platform::test {

bool asio_aligned_alloc_when_included_first() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}

}  // namespace tessaline::platform::test
