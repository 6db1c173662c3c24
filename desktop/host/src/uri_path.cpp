/*
 * Cuts a request path at its first '?' or '#', then turns each %XX escape with two hex digits into
 * that byte, copying every other character as it stands.
 */
#include "uri_path.hpp"

namespace tessaline::desktop::host {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_uri_path(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two characters after '%', so "%2" at the end, or "%zz", is copied literally.
    // "%2F" becomes '/' like any other decoded byte.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

}  // namespace tessaline::desktop::host
