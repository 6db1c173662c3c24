/*
 * Compares texts as Unicode code points. Command lines and paths are decoded from UTF-8 and their
 * ASCII letters lowered; only the executable and configuration paths also have their separators
 * turned into the style's own. service_is_owned then walks the command line from its start,
 * consuming an optional device prefix, quotes, the executable, the /tunnelservice argument and the
 * configuration path, each of which must end at a boundary. tunnel_stem_of is a plain ASCII check
 * on one file name.
 */
#include "sweep/ownership.hpp"

#include <cstdint>

#include "tessaline/common/utf16.hpp"

namespace tessaline::tunneld::sweep {
namespace {

// UTF-8 to code points; a malformed sequence becomes U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    // The lead byte sets the length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4, and anything else, such as a lone continuation byte, is 0, which means malformed.
    std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool good = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values past U+10FFFF and surrogates are refused. C3 A9 gives 0xE9, which is
    // at least 0x80 and so is kept; C0 AF gives 0x2F, which is below 0x80 and so becomes U+FFFD.
    if (good && (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) good = false;
    out += good ? c : U'\uFFFD';
    // A bad sequence consumes only its lead byte, so the bytes after it are decoded afresh; C0 AF
    // therefore yields two U+FFFD.
    i += good ? length : 1;
  }
  return out;
}

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

std::u32string lowered(std::u32string text) {
  for (auto& c : text) c = lower_ascii(c);
  return text;
}

// The Unicode White_Space characters.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_whitespace(char32_t c) { return c == U'\t' || c == U'\n' || c == 0x0C || c == U'\r' || c == U' '; }

std::u32string_view trim_start(std::u32string_view s) {
  while (!s.empty() && is_whitespace(s.front())) s.remove_prefix(1);
  return s;
}

std::u32string_view trim_quotes(std::u32string_view s) {
  while (!s.empty() && s.front() == U'"') s.remove_prefix(1);
  return s;
}

std::u32string normalized(std::string_view text, PathStyle style) {
  const char32_t own = style == PathStyle::Windows ? U'\\' : U'/';
  const char32_t other = style == PathStyle::Windows ? U'/' : U'\\';
  std::u32string out = decode(text);
  // Swapping separators and lowering letters happen in one pass; a separator never needs lowering.
  for (auto& c : out) c = c == other ? own : lower_ascii(c);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace

std::string normalize_path_separators(std::string_view text, PathStyle style) {
  return encode(normalized(text, style));
}

bool service_is_owned(std::string_view command_line, std::string_view executable, std::string_view conf_path,
                      PathStyle style) {
  // Separators in the command line are not swapped, so a path written with the other style's
  // separator does not match.
  const std::u32string whole = lowered(decode(command_line));
  std::u32string_view c = whole;
  while (!c.empty() && is_whitespace(c.front())) c.remove_prefix(1);
  while (!c.empty() && is_whitespace(c.back())) c.remove_suffix(1);
  const std::u32string e = normalized(executable, style);
  const std::u32string f = normalized(conf_path, style);

  // The device-path prefix is removed before any quote, and matching starts right after it.
  if (c.starts_with(U"\\\\?\\")) {
    c.remove_prefix(4);
  } else if (c.starts_with(U"\\??\\")) {
    c.remove_prefix(4);
  }
  // Every leading quote is dropped, so a quoted executable path and an unquoted one both match.
  c = trim_quotes(c);
  if (e.empty() || !c.starts_with(e)) return false;
  c.remove_prefix(e.size());
  // The executable must end at a quote or ASCII white space, so a command line naming a longer
  // file name that merely begins with the executable's path does not match.
  if (c.empty() || !(c.front() == U'"' || is_ascii_whitespace(c.front()))) return false;
  c = trim_start(trim_quotes(c));
  constexpr std::u32string_view kArgument = U"/tunnelservice";
  // Because the whole line is lowered, /TunnelService also matches.
  if (!c.starts_with(kArgument)) return false;
  c.remove_prefix(kArgument.size());
  c = trim_quotes(trim_start(c));
  if (f.empty() || !c.starts_with(f)) return false;
  c.remove_prefix(f.size());
  // The path must end at the end of the line, a quote or white space. Example: "C:\App\wg.exe"
  // /tunnelservice "C:\App\wg0.conf", checked against C:\App\wg.exe and C:\App\wg0.conf, loses its
  // first quote, the executable, the quote and space, the argument, the space and quote, and then
  // the path. One quote is left, so the service is owned; a path ending in wg0.conf.bak would not
  // be.
  return c.empty() || c.front() == U'"' || is_whitespace(c.front());
}

std::optional<std::string> tunnel_stem_of(std::string_view file_name) {
  constexpr std::string_view kExtension = ".conf";
  if (!file_name.ends_with(kExtension)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - kExtension.size());
  // The .conf ending is case-sensitive. wg0.conf gives wg0, while .conf alone, "my tunnel.conf" or
  // a sixteen-character stem give none.
  if (stem.empty() || stem.size() > 15) return std::nullopt;
  for (const char ch : stem) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!allowed) return std::nullopt;
  }
  return std::string(stem);
}

}  // namespace tessaline::tunneld::sweep
