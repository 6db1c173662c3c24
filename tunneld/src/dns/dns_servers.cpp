/*
 * Parses and sorts a tunnel configuration's DNS entries. parse_dns_servers scans the lines for the
 * first DNS key that has entries. keep_address_literals splits those entries into address literals
 * and rejects, and drop_unusable_servers then removes the literals no query should go to. Order is
 * kept in every list. IPv4 literals are recognised in dotted form and IPv6 through the net
 * helpers, while is_ipv6_entry only looks for a colon.
 */
#include "dns/dns_servers.hpp"

#include <asio/ip/address_v6.hpp>

#include "net/address_text.hpp"
#include "wg/text.hpp"

namespace tessaline::tunneld::dns {
namespace {

// A list from the text after "=", or none when every piece is empty.
std::optional<std::vector<std::string>> split_servers(std::string_view value) {
  // Each comma piece is trimmed and empty pieces are skipped: "a, ,b," gives [a, b], and ", ,"
  // gives none.
  std::vector<std::string> servers;
  while (true) {
    const auto comma = value.find(',');
    const auto piece = text::trim(value.substr(0, comma));
    if (!piece.empty()) servers.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (servers.empty()) return std::nullopt;
  return servers;
}

bool is_address_literal(const std::string& entry) {
  return net::parse_dotted_ipv4(entry).has_value() || net::is_ipv6_literal(entry);
}

}  // namespace

std::optional<std::vector<std::string>> parse_dns_servers(std::string_view conf) {
  while (!conf.empty()) {
    const auto lf = conf.find('\n');
    std::string_view line = conf.substr(0, lf);
    conf = lf == std::string_view::npos ? std::string_view{} : conf.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // Any trimmed line starting with "DNS" or "dns", in exactly those cases, is taken as the key.
    // If its rest does not start with '=', the search ends with none. A key whose entries are all
    // empty is passed over for a later line.
    if (line.size() < 3 || !(line.starts_with("DNS") || line.starts_with("dns"))) continue;
    const auto rest = text::trim_start(line.substr(3));
    if (!rest.starts_with('=')) return std::nullopt;
    if (auto servers = split_servers(rest.substr(1))) return servers;
  }
  return std::nullopt;
}

CheckedServers keep_address_literals(const std::vector<std::string>& entries) {
  CheckedServers checked;
  for (const auto& entry : entries) {
    (is_address_literal(entry) ? checked.addresses : checked.rejected).push_back(entry);
  }
  return checked;
}

bool is_ipv6_entry(std::string_view entry) { return entry.find(':') != std::string_view::npos; }

namespace {

bool is_unusable_ipv4(const asio::ip::address_v4& address, const std::optional<asio::ip::address_v4>& gateway) {
  const bool link_local = (address.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  return address.is_unspecified() || address.is_loopback() || address.is_multicast() ||
         address == asio::ip::address_v4::broadcast() || link_local || (gateway && address == *gateway);
}

}  // namespace

bool is_unusable_server(const std::string& literal, const std::optional<asio::ip::address_v4>& gateway) {
  if (const auto v4 = net::parse_dotted_ipv4(literal)) return is_unusable_ipv4(*v4, gateway);
  if (const auto mapped = net::mapped_ipv4(literal)) return is_unusable_ipv4(*mapped, gateway);
  // Text that is not a literal counts as unusable. This check comes before make_address_v6, whose
  // throwing form would otherwise throw on bad text.
  if (!net::is_ipv6_literal(literal)) return true;
  const auto v6 = asio::ip::make_address_v6(literal);
  return v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local();
}

UsableServers drop_unusable_servers(const std::vector<std::string>& literals,
                                    const std::optional<asio::ip::address_v4>& gateway) {
  UsableServers split;
  for (const auto& literal : literals) {
    (is_unusable_server(literal, gateway) ? split.dropped : split.usable).push_back(literal);
  }
  return split;
}

std::string format_server_list(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + servers[i] + "\"";
  }
  return out + "]";
}

}  // namespace tessaline::tunneld::dns
