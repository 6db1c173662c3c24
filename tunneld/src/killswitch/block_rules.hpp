#pragma once
// What a kill-switch rule leaves open and the firewall rules that say so. A block rule cannot be
// excepted by an allow rule, so "all but these" is several block rules under one name: every
// other address, then every other protocol and port to each address left open.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::tunneld::killswitch {

inline constexpr std::uint16_t kDnsPort = 53;

struct Opening {
  // The tunnel's endpoint: its UDP on `port` (any port without one).
  std::vector<asio::ip::address> endpoint;
  std::optional<std::uint16_t> port;
  // The machine's DNS servers while the endpoint's host is looked up: UDP and TCP on port 53.
  std::vector<asio::ip::address> dns_servers;
  bool operator==(const Opening&) const = default;
};

// The addresses, joined by commas.
std::string joined(const std::vector<asio::ip::address>& addresses);

// The conditions of each netsh rule, e.g. {"remoteip=<every other address>"},
// {"protocol=tcp", "remoteip=192.0.2.53", "remoteport=0-52,54-65535"}; one rule without
// conditions (block all) when nothing is open.
std::vector<std::vector<std::string>> rule_conditions(const Opening& opening);

}  // namespace tessaline::tunneld::killswitch
