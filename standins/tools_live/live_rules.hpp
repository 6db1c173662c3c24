#pragma once
// The pure parts of the live machine: `ip route` lines to Windows routes and back, the resolver
// file and the nft script of the firewall rules.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine.hpp"

namespace tessaline::standins::live_rules {

// One line of `ip -4 -o route show table main`; interface addresses by device name.
std::optional<Route> parse_ip_route(std::string_view line, const std::map<std::string, std::string>& addresses);
// Device -> first IPv4 address, from `ip -4 -o address show`.
std::map<std::string, std::string> parse_ip_addresses(std::string_view text);

// "255.255.255.0" -> 24; none for a mask that is not a prefix.
std::optional<int> prefix_length(std::string_view mask);
std::string mask_of(int prefix);

// `ip route` arguments (after "route add"/"route del") for a Windows route; the device of an
// on-link route is the one holding its interface address.
std::optional<std::vector<std::string>> ip_route_args(const Route& route,
                                                      const std::map<std::string, std::string>& addresses);

// The resolver file for the rules and adapter servers: none without an all-names rule.
std::optional<std::string> resolver_file(const std::vector<NrptRule>& rules, const std::vector<AdapterDns>& adapters);

// The "nameserver" addresses of a resolver file, in order.
std::vector<std::string> resolver_servers(std::string_view resolv_conf);

inline constexpr std::string_view kNftTable = "tessaline_killswitch";
// The nft script that replaces our table with the enabled outbound block rules (none: no table).
std::expected<std::string, std::string> nft_script(const std::vector<FirewallRule>& rules);

}  // namespace tessaline::standins::live_rules
