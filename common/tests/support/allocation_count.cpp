/*
 * Replaces the program's operator new and delete with malloc and free around a size header.
 * Atomics hold the live byte count and its highest value. peak_allocated_while resets the peak to
 * the current live count and returns how far it rose during the call.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Aligned to max_align_t, so the block just after the header keeps the alignment that new must
// give.
struct alignas(std::max_align_t) Header {
  std::size_t size;
};

}  // namespace

void* operator new(std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  const std::size_t live = g_live += size;
  std::size_t peak = g_peak.load();
  // Raises the peak only while this thread's live count is higher; a failed exchange reloads peak
  // and tries again.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return header + 1;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  auto* header = static_cast<Header*>(block) - 1;
  g_live -= header->size;
  std::free(header);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace tessaline::testing {

std::size_t peak_allocated_while(const std::function<void()>& run) {
  const std::size_t before = g_live.load();
  g_peak = before;
  run();
  return g_peak.load() - before;
}

}  // namespace tessaline::testing
