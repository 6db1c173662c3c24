#pragma once
// A tunnel configuration taken apart for a real userspace tunnel: what `wg setconf` gets (the
// WireGuard keys only), what `ip` gets (addresses, MTU, routes) and what is checked and left out
// (DNS, the AmneziaWG-only keys). Keys that run scripts or change routing tables are refused.
// Error texts name the line and the key, never a value: values can be keys.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins::live {

enum class TunnelFlavor { Standard, Amnezia };

struct LiveConf {
  std::string setconf;                  // [Interface]/[Peer] text with wg setconf's keys only
  std::vector<std::string> addresses;   // "10.0.0.2/32", "fd00::2/128"
  std::vector<std::string> routes;      // every AllowedIPs prefix; a full tunnel as its two halves
  int mtu = 1420;
  std::vector<std::string> endpoint_hosts;  // IP literals of the peers' endpoints
  bool operator==(const LiveConf&) const = default;
};

std::expected<LiveConf, std::string> parse_live_conf(std::string_view text, TunnelFlavor flavor);

// "a.b.c.d/n" or an IPv6 prefix, the host bits unchecked; a bare address gets /32 or /128.
std::optional<std::string> normalize_prefix(std::string_view text);
bool is_ipv6_prefix(std::string_view prefix);

// A Linux interface name: 1 to 15 characters, no "/", ":", blanks or dot-only names.
bool is_valid_interface_name(std::string_view name);

}  // namespace tessaline::standins::live
