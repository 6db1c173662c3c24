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

// The metric at the end of an active route's line; none on a persistent route's line, which has
// four fields and no interface.
std::optional<unsigned> metric_field(const std::vector<std::string_view>& fields) {
  if (fields.size() < 5) return std::nullopt;
  unsigned metric = 0;
  const auto field = fields.back();
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), metric);
  if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return metric;
}

// The gateway column of an active route's line: everything between the mask and the interface. An
// address is a gateway; any other text, of one word or several, is the edition's own word for
// on-link ("On-link", "Auf Verbindung", ...). None: on-link.
std::optional<asio::ip::address_v4> gateway_between(const std::vector<std::string_view>& fields) {
  if (fields.size() != 5) return std::nullopt;
  return net::parse_dotted_ipv4(fields[2]);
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
    if (!destination || !mask) continue;
    // "<destination> <mask> <gateway text> <interface> <metric>": read from both ends, so that a
    // gateway column of several words still leaves the interface and metric where they are.
    const auto metric = metric_field(fields);
    const auto interface_address = metric ? net::parse_dotted_ipv4(fields[fields.size() - 2]) : std::nullopt;
    if (metric && interface_address) {
      rows.push_back(RouteRow{*destination, *mask, gateway_between(fields), metric, interface_address});
      continue;
    }
    // A persistent route's line: "<destination> <mask> <gateway> <metric>".
    if (fields.size() != 4) continue;
    const auto gateway = net::parse_dotted_ipv4(fields[2]);
    if (!gateway && fields[2] != "On-link") continue;
    rows.push_back(RouteRow{*destination, *mask, gateway, std::nullopt, std::nullopt});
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
