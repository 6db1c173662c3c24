#include "dns/dns_servers.hpp"


#include "net/address_text.hpp"
#include "wg/text.hpp"

namespace tessaline::tunneld::dns {
namespace {

// A list from the text after "=", or none when every piece is empty.
std::optional<std::vector<std::string>> split_servers(std::string_view value) {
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

std::string format_server_list(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + servers[i] + "\"";
  }
  return out + "]";
}

}  // namespace tessaline::tunneld::dns
