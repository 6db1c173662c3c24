// The system's random source and SHA-256 (run on both platforms).
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "tessaline/common/hex.hpp"
#include "tessaline/platform/secure_random.hpp"
#include "tessaline/platform/sha256.hpp"

namespace tessaline::platform {
namespace {

// Views the text's bytes as unsigned bytes without copying, hashes them and returns the digest in
// hex.
std::string sha256_hex(std::string_view text) {
  return to_hex(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// Known digests cover an empty input, a short input, and a million bytes spanning many blocks.
TEST(Crypto, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, RandomBytesFillTheWholeBufferAndDiffer) {
  std::array<std::uint8_t, 64> first{}, second{};
  fill_random(first);
  fill_random(second);
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
  // A fill that stopped short would leave zeros at the end, and four random tail bytes are all
  // zero only once in about four billion runs.
  EXPECT_NE(first[63] | second[63] | first[62] | second[62], 0) << "the tail is filled too";
}

}  // namespace
}  // namespace tessaline::platform
