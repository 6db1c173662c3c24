#include "routes/default_gateway.hpp"

#include <charconv>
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

// Lines split at line feeds, one carriage return at the end dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::optional<unsigned> metric_field(const std::vector<std::string_view>& fields) {
  if (fields.size() != 5) return std::nullopt;
  unsigned metric = 0;
  const auto field = fields[4];
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), metric);
  if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return metric;
}

bool is_gateway_address(std::string_view field) {
  const auto address = net::parse_dotted_ipv4(field);
  return address && !address->is_unspecified();
}

}  // namespace

std::vector<RouteRow> parse_route_rows(std::string_view listing) {
  std::vector<RouteRow> rows;
  for (const auto line : lines(listing)) {
    const auto fields = split_fields(line);
    if (fields.size() < 4) continue;
    const auto destination = net::parse_dotted_ipv4(fields[0]);
    const auto mask = net::parse_dotted_ipv4(fields[1]);
    const auto gateway = net::parse_dotted_ipv4(fields[2]);
    if (!destination || !mask || (!gateway && fields[2] != "On-link")) continue;
    const auto metric = metric_field(fields);
    rows.push_back(RouteRow{*destination, *mask, gateway, metric,
                            metric ? net::parse_dotted_ipv4(fields[3]) : std::nullopt});
  }
  return rows;
}

std::optional<std::string> find_default_gateway(std::string_view listing) {
  for (const auto line : lines(listing)) {
    const auto fields = split_fields(line);
    if (fields.size() >= 4 && fields[0] == "0.0.0.0" && fields[1] == "0.0.0.0" && is_gateway_address(fields[2])) {
      return std::string(fields[2]);
    }
  }
  return std::nullopt;
}

}  // namespace tessaline::tunneld::routes
