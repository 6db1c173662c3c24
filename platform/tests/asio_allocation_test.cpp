#include <gtest/gtest.h>

#include <asio/detail/config.hpp>

namespace tessaline::platform::test {
bool asio_aligned_alloc_when_included_first();
}

namespace tessaline::platform {
namespace {

// asio's recycling allocator (coroutine frames, handlers) is inlined into every file that uses it,
// so every file must pair the same allocate and free, whatever it included before asio.
TEST(AsioAllocation, IsChosenAlikeWhateverTheIncludeOrder) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  constexpr bool here = true;
#else
  constexpr bool here = false;
#endif
  EXPECT_EQ(test::asio_aligned_alloc_when_included_first(), here);
}

}  // namespace
}  // namespace tessaline::platform
