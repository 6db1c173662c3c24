// DPAPI under the current user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "tessaline/platform/protected_data.hpp"

namespace tessaline::platform {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(WindowsProtectedData, RoundTripsAndHidesThePlainText) {
  // Two inputs: a short text and a run of 70000 bytes all set to 0xA5.
  for (const Bytes& plain : {bytes_of("private key material"), Bytes(70000, 0xA5)}) {
    auto blob = protect_data(plain);
    ASSERT_TRUE(blob.has_value()) << blob.error().message;
    EXPECT_GT(blob->size(), plain.size());
    // The blob must be longer than the input and must not hold the plain bytes as one contiguous
    // run.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());
    auto back = unprotect_data(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // On this platform there is no key file, so the key path has no value.
  EXPECT_FALSE(protected_data_key_path().has_value());
}

TEST(WindowsProtectedData, DamagedOrForeignBlobIsNotAuthentic) {
  auto blob = protect_data(bytes_of("secret"));
  ASSERT_TRUE(blob.has_value()) << blob.error().message;
  ASSERT_GT(blob->size(), 16u);
  Bytes flipped_tail = *blob;
  // Flips the lowest bit of the fifth byte from the end.
  flipped_tail.at(flipped_tail.size() - 5) ^= 0x01;
  Bytes truncated(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(blob->size() / 2));
  // Every damaged input, including an empty one, must fail as NotAuthentic, and its message must
  // not echo the secret text.
  for (const Bytes& damaged : {flipped_tail, truncated, Bytes{}, bytes_of("not a blob at all")}) {
    auto plain = unprotect_data(damaged);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, ProtectedDataError::Kind::NotAuthentic) << plain.error().message;
    EXPECT_EQ(plain.error().message.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessaline::platform
