// The protocol readers' memory while reading one line, counted through operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tessaline/common/pipe_codec.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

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

namespace tessaline::protocol {
namespace {

// Bytes allocated at the busiest moment of reading the line, beyond what was live before.
template <class Read>
std::size_t peak_while(Read read) {
  const std::size_t before = g_live.load();
  g_peak = before;
  read();
  return g_peak.load() - before;
}

std::string many_numbers(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "0" : ",0";
  return list + "]";
}

TEST(ReaderMemory, IgnoredValuesAreNotBuilt) {
  const std::string numbers = many_numbers(500'000);
  const std::string client = R"({"kind":"request","request_id":1,"x":)" + numbers + R"(,"request":{"op":"hello","y":)" +
                             numbers + "}}";
  const std::string server = R"({"kind":"response","request_id":1,"x":)" + numbers +
                             R"(,"response":{"op":"ok","y":)" + numbers + "}}";
  EXPECT_LT(peak_while([&] { ASSERT_TRUE(parse_client_message(client).has_value()); }), 64u * 1024);
  EXPECT_LT(peak_while([&] { ASSERT_TRUE(parse_server_message(server).has_value()); }), 64u * 1024);
}

TEST(ReaderMemory, ARepeatedKnownKeyIsKeptOnlyOnceMore) {
  std::string line = R"({"kind":"request","request_id":1,"request":{"op":"hello")";
  for (int i = 0; i < 100'000; ++i) line += R"(,"op":"status")";
  line += "}}";
  std::string error;
  EXPECT_LT(peak_while([&] { error = parse_client_message(line).error(); }), 64u * 1024);
  EXPECT_EQ(error, "duplicate field `op`");
}

}  // namespace
}  // namespace tessaline::protocol
