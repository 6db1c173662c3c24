// The protocol readers' memory while reading one line, counted through operator new.
#include <gtest/gtest.h>

#include <string>

#include "tessaline/common/pipe_codec.hpp"
#include "support/allocation_count.hpp"

namespace tessaline::protocol {
namespace {

// Builds a JSON array of `count` zeros: 3 gives "[0,0,0]" and 0 gives "[]".
std::string many_numbers(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "0" : ",0";
  return list + "]";
}

TEST(ReaderMemory, IgnoredValuesAreNotBuilt) {
  // At about two bytes per element, each list is near 1 MB, far beyond the 64 KiB bound that a
  // reader keeping it would exceed.
  const std::string numbers = many_numbers(500'000);
  const std::string client = R"({"kind":"request","request_id":1,"x":)" + numbers + R"(,"request":{"op":"hello","y":)" +
                             numbers + "}}";
  const std::string server = R"({"kind":"response","request_id":1,"x":)" + numbers +
                             R"(,"response":{"op":"ok","y":)" + numbers + "}}";
  // The lines are built before the measured call, so only what the reader allocates on top of them
  // counts; the unknown keys "x" and "y" must be passed over without building their arrays.
  EXPECT_LT(testing::peak_allocated_while([&] { ASSERT_TRUE(parse_client_message(client).has_value()); }), 64u * 1024);
  EXPECT_LT(testing::peak_allocated_while([&] { ASSERT_TRUE(parse_server_message(server).has_value()); }), 64u * 1024);
}

TEST(ReaderMemory, ARepeatedKnownKeyIsKeptOnlyOnceMore) {
  std::string line = R"({"kind":"request","request_id":1,"request":{"op":"hello")";
  for (int i = 0; i < 100'000; ++i) line += R"(,"op":"status")";
  line += "}}";
  std::string error;
  // 100,000 repeats of "op" must still fail as a duplicate while staying under 64 KiB, so the
  // repeated values are not piled up as they are read.
  EXPECT_LT(testing::peak_allocated_while([&] { error = parse_client_message(line).error(); }), 64u * 1024);
  EXPECT_EQ(error, "duplicate field `op`");
}

}  // namespace
}  // namespace tessaline::protocol
