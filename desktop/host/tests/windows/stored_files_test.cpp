// The Windows form of the embedded files: stored as they are, served as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tessaline/desktop/host/embedded_files.hpp"
#include "tessaline/platform/sha256.hpp"

namespace tessaline::desktop::host {
namespace {

// Standard base64 with "=" padding. For example, one byte 0x4D gives block 0x4D0000, then digits
// 19 and 16 ("T", "Q"), then "==", which is "TQ==".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing trailing bytes count as zero; the checks on left then turn their digits into "=".
    const unsigned block = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    out += kDigits[(block >> 18) & 63];
    out += kDigits[(block >> 12) & 63];
    out += left > 1 ? kDigits[(block >> 6) & 63] : '=';
    out += left > 2 ? kDigits[block & 63] : '=';
  }
  return out;
}

TEST(StoredFiles, AStoredFileComesBackByteForByte) {
  const std::vector<std::uint8_t> bytes{'<', 0, 0xff, '\n', 0x80, '>'};
  // Arbitrary bytes, including NUL, 0xff and 0x80, must come back unchanged, so the std::string is
  // built with an explicit length of 6.
  const auto body = decompress(EmbeddedAsset{"/x.bin", bytes});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("<\0\xff\n\x80>", 6));
}

TEST(StoredFiles, TheBuiltInPageIsStoredAndEveryScriptHasItsHash) {
  const EmbeddedFileSet& files = embedded_web_files();
  const EmbeddedAsset* index = find_exact(files, "/index.html");
  ASSERT_NE(index, nullptr);
  const auto page = decompress(*index);
  ASSERT_TRUE(page);
  // A "<" in the decoded text shows the page was stored as plain markup.
  EXPECT_NE(page->find("<"), std::string::npos) << "not stored as it is";
  std::vector<std::string> expected_hashes;
  for (const EmbeddedAsset& asset : files.assets) {
    auto body = decompress(asset);
    ASSERT_TRUE(body) << asset.path;
    // A decoded size equal to the packed size means nothing was expanded.
    EXPECT_EQ(body->size(), asset.packed.size()) << asset.path;
    if (!asset.path.ends_with(".js")) continue;
    const auto digest = platform::sha256({reinterpret_cast<const std::uint8_t*>(body->data()), body->size()});
    // Each script's digest is formatted as a quoted 'sha256-…' source, ready for comparison with
    // script_hashes.
    expected_hashes.push_back("'sha256-" + base64(digest) + "'");
  }
  std::vector<std::string> hashes(files.script_hashes.begin(), files.script_hashes.end());
  // Both lists are sorted so only the set of hashes matters, not their order.
  std::ranges::sort(hashes);
  std::ranges::sort(expected_hashes);
  EXPECT_EQ(hashes, expected_hashes);
}

}  // namespace
}  // namespace tessaline::desktop::host
