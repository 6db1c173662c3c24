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

// The metric at the end of an active route's line.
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

// "<destination> <mask> <gateway text> <interface> <metric>": read from both ends, so that a
// gateway column of several words still leaves the interface and metric where they are.
std::optional<RouteRow> active_row(const std::vector<std::string_view>& fields) {
  if (fields.size() < 5) return std::nullopt;
  const auto destination = net::parse_dotted_ipv4(fields[0]);
  const auto mask = net::parse_dotted_ipv4(fields[1]);
  const auto metric = metric_field(fields);
  const auto interface_address = net::parse_dotted_ipv4(fields[fields.size() - 2]);
  if (!destination || !mask || !metric || !interface_address) return std::nullopt;
  return RouteRow{*destination, *mask, gateway_between(fields), metric, interface_address};
}

// A persistent route's line "<destination> <mask> <gateway> <metric>", without an interface: the
// gateway an address, else the edition's words for on-link; the metric a number or the edition's
// words for the default ("Default", two words in some editions). Where on-link ends and the metric
// begins need not be known: a gateway column that is not an address is on-link.
std::optional<RouteRow> persistent_row(const std::vector<std::string_view>& fields) {
  if (fields.size() < 4) return std::nullopt;
  const auto destination = net::parse_dotted_ipv4(fields[0]);
  const auto mask = net::parse_dotted_ipv4(fields[1]);
  if (!destination || !mask) return std::nullopt;
  return RouteRow{*destination, *mask, net::parse_dotted_ipv4(fields[2]), std::nullopt, std::nullopt};
}

// The rule of "=" that ends each section of the listing.
bool is_rule(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1).find_first_not_of('=') == std::string_view::npos;
}

bool is_gateway_address(std::string_view field) {
  const auto address = net::parse_dotted_ipv4(field);
  return address && !address->is_unspecified();
}

}  // namespace

// The sections are told apart by where they are, never by their titles, which each edition words
// in its own language: the active routes' section is the one where the first active route's line
// is, and the persistent routes' section the one after it.
std::vector<RouteRow> parse_route_rows(std::string_view listing) {
  enum class Section { BeforeActive, Active, Persistent, Past };
  auto section = Section::BeforeActive;
  std::vector<RouteRow> rows;
  for (const auto line : lines(listing)) {
    if (is_rule(line)) {
      if (section == Section::Active) {
        section = Section::Persistent;
      } else if (section == Section::Persistent) {
        section = Section::Past;
      }
      continue;
    }
    const auto fields = split_fields(line);
    if (section == Section::BeforeActive || section == Section::Active) {
      if (auto row = active_row(fields)) {
        rows.push_back(*row);
        section = Section::Active;
      }
    } else if (section == Section::Persistent) {
      if (auto row = persistent_row(fields)) rows.push_back(*row);
    }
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
