#pragma once
// Counts what a piece of code allocates through operator new. Linking allocation_count.cpp
// replaces the allocator of the whole test program, so it goes only into programs of memory tests.

#include <cstddef>
#include <functional>

namespace tessaline::testing {

// Bytes allocated at the busiest moment of `run`, beyond what was live before it.
std::size_t peak_allocated_while(const std::function<void()>& run);

}  // namespace tessaline::testing
