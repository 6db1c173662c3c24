/*
 * Keeps one identifier per installation in a file of the application folder. An existing file is
 * used as long as its content is valid UTF-8 and not blank after Unicode trimming. Otherwise a
 * fresh random version 4 UUID is written in its place. Trimming decodes code points from the
 * UTF-8, which is why validity is checked before trimming.
 */
#include "tessaline/desktop/store/install_id.hpp"

#include <array>

#include "tessaline/common/hex.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/desktop/store/app_folder.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::desktop::store {
namespace {

constexpr const char* kFileName = "install_id";

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `text[i]` of valid UTF-8; returns it and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone, and the input is assumed valid; e.g. 0xD0 0x90
  // gives len 2 and c = (0x10 << 6) | 0x10 = 0x410.
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, len};
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = code_point_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, never
    // past begin, so the tail is trimmed one whole code point at a time.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> parse_install_id(std::string_view content) {
  if (!is_valid_utf8(content)) return std::nullopt;
  // Whatever the form: the id names this installation's device on the panel, so a file that
  // someone edited is never replaced.
  const auto id = trim_unicode(content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string new_install_id() {
  std::array<std::uint8_t, 16> b{};
  platform::fill_random(b);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 layout; the 16
  // bytes then print as groups of 8-4-4-4-12 hex digits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::span<const std::uint8_t> bytes(b);
  return to_hex(bytes.subspan(0, 4)) + "-" + to_hex(bytes.subspan(4, 2)) + "-" + to_hex(bytes.subspan(6, 2)) + "-" +
         to_hex(bytes.subspan(8, 2)) + "-" + to_hex(bytes.subspan(10, 6));
}

std::expected<std::string, CommandError> load_or_create_install_id() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / kFileName;
  if (auto content = read_whole_file(path)) {  // unreadable for any reason: make a new one
    if (auto id = parse_install_id(*content)) return *id;
  }
  std::string id = new_install_id();
  if (auto written = write_file_atomically(path, id); !written) return std::unexpected(written.error());
  return id;
}

}  // namespace tessaline::desktop::store
