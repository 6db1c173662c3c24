/*
 * Tests the embedded file table with real brotli streams. A fixture builds a small sorted table
 * and checks which asset each request path finds. Damaged streams must fail as a whole, and
 * content types must follow the extension. The built-in table must be sorted, must decompress, and
 * must list one CSP hash per script.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tessaline/desktop/host/csp.hpp"
#include "tessaline/desktop/host/embedded_files.hpp"

namespace tessaline::desktop::host {
namespace {

// Uses quality 11, a window of 2^22 bytes and generic mode. The buffer gets the encoder's
// worst-case size plus slack, then shrinks to the bytes actually written.
std::vector<std::uint8_t> compress(const std::string& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table like the generated one, sorted by path.
class Lookup : public testing::Test {
 protected:
  Lookup()
      : index_(compress("index page")), about_(compress("about page")), help_(compress("help index")),
        script_(compress("console.log(1)")) {
    // Entries are in byte order of path, the same order the built-in table is checked for below.
    assets_ = {EmbeddedAsset{"/about.html", about_}, EmbeddedAsset{"/assets/app.js", script_},
               EmbeddedAsset{"/help/index.html", help_}, EmbeddedAsset{"/index.html", index_}};
    files_ = EmbeddedFileSet{assets_, {}};
  }
  // Returns marker text instead of a body, so one EXPECT_EQ can tell apart no asset, a damaged
  // stream and the wrong file.
  std::string served(std::string_view path) {
    const EmbeddedAsset* asset = find_asset(files_, path);
    if (asset == nullptr) return "<none>";
    auto body = decompress(*asset);
    return body ? *body : "<damaged>";
  }
  std::vector<std::uint8_t> index_, about_, help_, script_;
  std::vector<EmbeddedAsset> assets_;
  EmbeddedFileSet files_;
};

// The cases show this order: the exact key, then the key plus ".html" ("/about"), then the
// directory's index.html ("/help"), and otherwise /index.html. A missing leading slash is
// tolerated.
TEST_F(Lookup, TriesThePathThenHtmlThenIndexThenThePage) {
  EXPECT_EQ(served("/index.html"), "index page");
  EXPECT_EQ(served("/assets/app.js"), "console.log(1)");
  EXPECT_EQ(served("/about"), "about page");
  EXPECT_EQ(served("/help"), "help index");
  EXPECT_EQ(served("/"), "index page");
  EXPECT_EQ(served("/no/such/file.js"), "index page");
  EXPECT_EQ(served("/ABOUT.html"), "index page");  // keys match exactly
  EXPECT_EQ(served("assets/app.js"), "console.log(1)");
}

// Dropping the last two bytes leaves the decoder still wanting input, and one extra zero byte
// after a complete stream is left unread. Each case must fail rather than return text.
TEST_F(Lookup, ADamagedStreamIsAnErrorNotAPartialFile) {
  std::vector<std::uint8_t> truncated(script_.begin(), script_.end() - 2);
  EXPECT_FALSE(decompress(EmbeddedAsset{"/x.js", truncated}));
  std::vector<std::uint8_t> trailing = script_;
  trailing.push_back(0);
  EXPECT_FALSE(decompress(EmbeddedAsset{"/x.js", trailing}));
}

// Extensions match regardless of case (".CSS"), and a dot in a directory name, as in
// "/v.1/README", does not count as an extension.
TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-BT9dQhip.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/logo.png"), "image/png");
  EXPECT_EQ(content_type_for("/fonts/inter.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/v.1/README"), "application/octet-stream");
}

// A 32-byte digest encodes to 44 base64 characters. EVP_EncodeBlock also writes a NUL it does not
// count, so 64 bytes are enough.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char out[64];
  const int length = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
}

TEST(BuiltInFiles, EveryEntryDecompressesAndEveryScriptHasItsHash) {
  const EmbeddedFileSet& files = embedded_web_files();
  ASSERT_NE(find_exact(files, "/index.html"), nullptr);
  std::vector<std::string> expected_hashes;
  std::string previous;
  for (const EmbeddedAsset& asset : files.assets) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    // previous starts empty, so each path must be strictly greater than the one before it: sorted,
    // with no duplicates.
    EXPECT_LT(previous, asset.path);
    previous = asset.path;
    auto body = decompress(asset);
    ASSERT_TRUE(body) << asset.path;
    // Hashes are built in CSP source form, quotes included, from the decompressed script text.
    if (asset.path.ends_with(".js")) expected_hashes.push_back("'sha256-" + sha256_base64(*body) + "'");
  }
  std::vector<std::string> hashes(files.script_hashes.begin(), files.script_hashes.end());
  // Sorting both sides makes the comparison ignore the order of script_hashes.
  std::ranges::sort(hashes);
  std::ranges::sort(expected_hashes);
  EXPECT_EQ(hashes, expected_hashes);
}

// Looks for directives as substrings, so their order in the policy does not matter. It also checks
// that unsafe-eval never appears.
TEST(ContentSecurityPolicy, AllowsOwnScriptsAndThePanelOnly) {
  const std::string_view hashes[] = {"'sha256-abc='"};
  const std::string policy = content_security_policy("https://panel.example", hashes);
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc='"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' https://panel.example"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::desktop::host
