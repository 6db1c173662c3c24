#include "routes/default_gateway.hpp"

#include <vector>

#include "net/address_text.hpp"
#include "wg/text.hpp"

namespace tessaline::tunneld::routes {
namespace {

// Fields split at runs of Unicode white space; invalid UTF-8 counts as U+FFFD, never as space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto decoded = text::decode_utf8(line.substr(at));
    if (text::is_unicode_space(decoded.code_point)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += decoded.length;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

bool is_gateway_address(std::string_view field) {
  const auto address = net::parse_dotted_ipv4(field);
  return address && !address->is_unspecified();
}

}  // namespace

std::optional<std::string> find_default_gateway(std::string_view listing) {
  while (!listing.empty()) {
    const auto lf = listing.find('\n');
    std::string_view line = listing.substr(0, lf);
    listing = lf == std::string_view::npos ? std::string_view{} : listing.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split_fields(line);
    if (fields.size() >= 4 && fields[0] == "0.0.0.0" && fields[1] == "0.0.0.0" && is_gateway_address(fields[2])) {
      return std::string(fields[2]);
    }
  }
  return std::nullopt;
}

}  // namespace tessaline::tunneld::routes
