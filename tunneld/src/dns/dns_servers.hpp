#pragma once
// The DNS servers of a tunnel configuration.

#include <asio/ip/address_v4.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tunneld::dns {

// The entries of the first usable "DNS =" (or "dns =") line, trimmed, empty ones dropped; none
// when the configuration has no such line. The entries are not checked here.
std::optional<std::vector<std::string>> parse_dns_servers(std::string_view conf);

// Splits entries into IPv4 and IPv6 address literals (kept in order) and everything else. Only the
// kept ones may reach a command line: the others could carry text for the tools' own syntax.
struct CheckedServers {
  std::vector<std::string> addresses;
  std::vector<std::string> rejected;
};
CheckedServers keep_address_literals(const std::vector<std::string>& entries);

bool is_ipv6_entry(std::string_view entry);

// Address literals no query may be sent to: with the rule for all names every query would go in
// clear onto the LAN or to a local process. 0.0.0.0 and ::, loopback, multicast, 255.255.255.255,
// link-local, and the IPv4 default gateway; an IPv4-mapped IPv6 literal counts as its IPv4 address.
bool is_unusable_server(const std::string& literal, const std::optional<asio::ip::address_v4>& gateway);

// Splits address literals into those queries may go to (kept in order) and the unusable ones.
struct UsableServers {
  std::vector<std::string> usable;
  std::vector<std::string> dropped;
};
UsableServers drop_unusable_servers(const std::vector<std::string>& literals,
                                    const std::optional<asio::ip::address_v4>& gateway);

// The list as the log shows it: ["192.0.2.1", "2001:db8::1"].
std::string format_server_list(const std::vector<std::string>& servers);

}  // namespace tessaline::tunneld::dns
