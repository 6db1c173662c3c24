/*
 * Builds the netsh block-rule conditions for a kill-switch opening. rule_conditions first blocks
 * every address outside the opening; group_by_ports then works out which ports each open address
 * may use and gathers addresses with identical ports. Each group then needs one TCP rule and at
 * most one UDP rule, blocking the other ports, and ICMP to the open addresses is blocked per
 * family. ranges_except and ports_except supply the complements.
 */
#include "killswitch/block_rules.hpp"

#include <algorithm>

#include "killswitch/remote_ranges.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

// The ports one address is open on; UDP on any port when `udp_any`.
struct Ports {
  std::vector<std::uint16_t> tcp;
  std::vector<std::uint16_t> udp;
  bool udp_any = false;
  bool operator==(const Ports&) const = default;
};

// Keeps the list sorted and free of repeats, so two addresses given the same ports in a different
// order still compare equal in Ports's ==.
void add_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  std::sort(ports.begin(), ports.end());
}

// Addresses open on the same ports share their rules; in the order the addresses first come.
std::vector<std::pair<Ports, std::vector<asio::ip::address>>> group_by_ports(const Opening& opening) {
  // Ports per address, in the order addresses first appear; the same address in both lists shares
  // one entry.
  std::vector<std::pair<asio::ip::address, Ports>> each;
  const auto ports_of = [&](const asio::ip::address& address) -> Ports& {
    const auto found = std::find_if(each.begin(), each.end(), [&](const auto& entry) { return entry.first == address; });
    if (found != each.end()) return found->second;
    return each.emplace_back(address, Ports{}).second;
  };
  for (const auto& address : opening.endpoint) {
    auto& ports = ports_of(address);
    if (opening.port) {
      add_port(ports.udp, *opening.port);
    } else {
      ports.udp_any = true;
    }
  }
  for (const auto& address : opening.dns_servers) {
    auto& ports = ports_of(address);
    // An address that is both endpoint on 51820 and DNS server ends with tcp {53} and udp {53,
    // 51820}.
    add_port(ports.tcp, kDnsPort);
    add_port(ports.udp, kDnsPort);
  }
  std::vector<std::pair<Ports, std::vector<asio::ip::address>>> groups;
  for (const auto& [address, ports] : each) {
    // Groups are found by comparing whole Ports, so two addresses share a group only when their
    // TCP ports, UDP ports and udp_any all match.
    const auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == ports; });
    if (found != groups.end()) {
      found->second.push_back(address);
    } else {
      groups.emplace_back(ports, std::vector<asio::ip::address>{address});
    }
  }
  return groups;
}

// Keeps one family and drops repeats, since endpoint and dns_servers may name the same address.
std::vector<asio::ip::address> of_family(const std::vector<asio::ip::address>& addresses, bool v6) {
  std::vector<asio::ip::address> out;
  for (const auto& address : addresses) {
    if (address.is_v6() == v6 && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace

std::string joined(const std::vector<asio::ip::address>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address.to_string();
  return out;
}

std::vector<std::vector<std::string>> rule_conditions(const Opening& opening) {
  std::vector<asio::ip::address> open = opening.endpoint;
  open.insert(open.end(), opening.dns_servers.begin(), opening.dns_servers.end());
  // Nothing open: one rule with no conditions, which blocks everything.
  if (open.empty()) return {{}};
  std::vector<std::vector<std::string>> rules{{"remoteip=" + ranges_except(open)}};
  for (const auto& [ports, addresses] : group_by_ports(opening)) {
    const std::string to = "remoteip=" + joined(addresses);
    // No TCP port is open for this group (endpoint addresses only), so all TCP to it is blocked.
    if (ports.tcp.empty()) {
      rules.push_back({"protocol=tcp", to});
    } else {
      rules.push_back({"protocol=tcp", to, "remoteport=" + ports_except(ports.tcp)});
    }
    // With udp_any no UDP rule is added, so UDP to these addresses passes on every port.
    if (!ports.udp_any) rules.push_back({"protocol=udp", to, "remoteport=" + ports_except(ports.udp)});
  }
  // The family is split because the ICMP protocol names differ between IPv4 and IPv6.
  if (const auto v4 = of_family(open, false); !v4.empty()) rules.push_back({"protocol=icmpv4", "remoteip=" + joined(v4)});
  if (const auto v6 = of_family(open, true); !v6.empty()) rules.push_back({"protocol=icmpv6", "remoteip=" + joined(v6)});
  return rules;
}

}  // namespace tessaline::tunneld::killswitch
