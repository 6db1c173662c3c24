#include "live_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>

namespace tessaline::standins::live_rules {
namespace {

// Splitting on any whitespace means tabs and runs of spaces produce no empty words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Host byte order lets callers test mask bits directly; only a dotted quad is accepted.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool is_v6(std::string_view text) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string item(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::erase_if(item, [](char c) { return c == ' ' || c == '\t'; });
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// One remote-address item of a firewall rule: an address, a range "a-b" or a prefix "a/n".
std::optional<bool> item_is_v6(std::string_view item) {
  std::string_view first = item, second;
  if (const auto dash = item.find('-'); dash != std::string_view::npos) {
    first = item.substr(0, dash);
    second = item.substr(dash + 1);
  } else if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    first = item.substr(0, slash);
    int n = -1;
    const auto rest = item.substr(slash + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc{} || end != rest.data() + rest.size() || n < 0 || n > (is_v6(first) ? 128 : 32)) return std::nullopt;
  }
  const bool v6 = is_v6(first);
  if (!v6 && !ipv4(first)) return std::nullopt;
  if (!second.empty() && (v6 ? !is_v6(second) : !ipv4(second))) return std::nullopt;
  return v6;
}

// The nft match of a rule's protocol and remote ports ("" for any), as the Windows firewall reads them.
std::expected<std::string, std::string> protocol_match(std::string_view protocol, std::string_view ports) {
  // With no protocol the match is empty, so the rule drops all traffic to its addresses.
  if (protocol.empty() || protocol == "any") {
    if (!ports.empty()) return std::unexpected("remote ports need protocol tcp or udp");
    return std::string();
  }
  if (protocol == "icmpv4" || protocol == "icmpv6") {
    if (!ports.empty()) return std::unexpected("remote ports need protocol tcp or udp");
    return std::string(protocol == "icmpv4" ? "meta l4proto icmp " : "meta l4proto ipv6-icmp ");
  }
  if (protocol != "tcp" && protocol != "udp") return std::unexpected("the rule's protocol is not one this stand-in knows");
  if (ports.empty()) return "meta l4proto " + std::string(protocol) + " ";
  std::string set;
  for (const auto& item : split_commas(ports)) {
    // Only digits and dashes pass, so "80,8000-8100" becomes "tcp dport { 80, 8000-8100 } "; each
    // match ends in a space so "drop" can follow directly.
    if (item.find_first_not_of("0123456789-") != std::string::npos) return std::unexpected("a remote port is not a number");
    set += (set.empty() ? "" : ", ") + item;
  }
  return std::string(protocol) + " dport { " + set + " } ";
}

}  // namespace

std::optional<int> prefix_length(std::string_view mask) {
  const auto value = ipv4(mask);
  if (!value) return std::nullopt;
  int n = 0;
  while (n < 32 && (*value & (0x80000000u >> n))) ++n;
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t expected = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  if (*value != expected) return std::nullopt;
  return n;
}

std::string mask_of(int prefix) {
  const std::uint32_t value = prefix <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  in_addr a{htonl(value)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::map<std::string, std::string> parse_ip_addresses(std::string_view text) {
  // "3: tv1c    inet 172.31.250.2/24 brd ... scope global tv1c\ ..."
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    // Only "inet" lines count, so IPv6 addresses are skipped; emplace keeps a device's first
    // address.
    if (w.size() < 4 || w[2] != "inet") continue;
    std::string device = w[1];
    // A name such as "tv1c@eth0" keeps only the part before '@'.
    if (const auto at = device.find('@'); at != std::string::npos) device.resize(at);
    out.emplace(device, w[3].substr(0, w[3].find('/')));
  }
  return out;
}

std::optional<Route> parse_ip_route(std::string_view line, const std::map<std::string, std::string>& addresses) {
  const auto w = words(line);
  if (w.empty()) return std::nullopt;
  static constexpr std::string_view kTypes[] = {"unicast", "local", "broadcast", "blackhole", "unreachable",
                                                "prohibit", "throw", "multicast"};
  std::size_t at = 0;
  // A leading route type is allowed only when it is "unicast"; local, blackhole and the other
  // types yield no Route.
  if (std::find(std::begin(kTypes), std::end(kTypes), w[0]) != std::end(kTypes)) {
    if (w[0] != "unicast") return std::nullopt;
    at = 1;
  }
  if (at >= w.size()) return std::nullopt;
  Route route;
  const std::string& target = w[at];
  if (target == "default") {
    route.destination = "0.0.0.0";
    route.mask = "0.0.0.0";
  } else {
    const auto slash = target.find('/');
    const std::string address = target.substr(0, slash);
    if (!ipv4(address)) return std::nullopt;
    // A bare address is a host route, so its mask is 255.255.255.255.
    int prefix = 32;
    if (slash != std::string::npos) {
      const auto [end, ec] = std::from_chars(target.data() + slash + 1, target.data() + target.size(), prefix);
      if (ec != std::errc{} || prefix < 0 || prefix > 32) return std::nullopt;
    }
    route.destination = address;
    route.mask = mask_of(prefix);
  }
  // "On-link" is the same literal ip_route_args tests to choose "dev" over "via".
  route.gateway = "On-link";
  std::string device;
  // The bound keeps each keyword paired with a following word; a metric that does not parse leaves
  // the Route's default.
  for (std::size_t i = at + 1; i + 1 < w.size(); ++i) {
    if (w[i] == "via") route.gateway = w[i + 1];
    if (w[i] == "dev") device = w[i + 1];
    if (w[i] == "metric") std::from_chars(w[i + 1].data(), w[i + 1].data() + w[i + 1].size(), route.metric);
  }
  const auto address = addresses.find(device);
  // The interface is named by its IPv4 address when the device has one, otherwise by the device
  // name.
  route.interface_address = address != addresses.end() ? address->second : device;
  return route;
}

std::optional<std::vector<std::string>> ip_route_args(const Route& route,
                                                      const std::map<std::string, std::string>& addresses) {
  const auto prefix = prefix_length(route.mask);
  if (!prefix || !ipv4(route.destination)) return std::nullopt;
  std::vector<std::string> args{route.destination + "/" + std::to_string(*prefix)};
  // For an on-link route, the device is found by looking up which device holds the interface
  // address; when no device does, the route cannot be expressed and nullopt is returned.
  if (route.gateway == "On-link") {
    const auto found = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const auto& entry) { return entry.second == route.interface_address; });
    if (found == addresses.end()) return std::nullopt;
    args.insert(args.end(), {"dev", found->first});
  } else {
    if (!ipv4(route.gateway)) return std::nullopt;
    args.insert(args.end(), {"via", route.gateway});
  }
  // A metric of 0 is left out, so ip picks its own.
  if (route.metric > 0) args.insert(args.end(), {"metric", std::to_string(route.metric)});
  return args;
}

std::optional<std::string> resolver_file(const std::vector<NrptRule>& rules, const std::vector<AdapterDns>& adapters) {
  std::vector<std::string> servers;
  bool all_names = false;
  const auto add = [&](const std::string& server) {
    if ((ipv4(server) || is_v6(server)) && std::find(servers.begin(), servers.end(), server) == servers.end()) {
      servers.push_back(server);
    }
  };
  for (const auto& rule : rules) {
    if (rule.name_space != ".") continue;
    all_names = true;
    for (const auto& server : split_commas(rule.servers)) add(server);
  }
  // Without an all-names rule there is no file, and the live machine falls back to the namespace's
  // own resolver or none.
  if (!all_names) return std::nullopt;
  for (const auto& entry : adapters) {
    for (const auto& server : entry.servers) add(server);
  }
  std::string text = "# Tessaline: the tunnel's name servers\n";
  for (const auto& server : servers) text += "nameserver " + server + "\n";
  return text;
}

std::vector<std::string> resolver_servers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  std::istringstream in{std::string(resolv_conf)};
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    // Option lines and nameserver lines whose value is not an address are skipped.
    if (w.size() >= 2 && w[0] == "nameserver" && (ipv4(w[1]) || is_v6(w[1]))) servers.push_back(w[1]);
  }
  return servers;
}

std::expected<std::string, std::string> nft_script(const std::vector<FirewallRule>& rules) {
  // Creating first makes the delete valid when the table is not there yet.
  std::string script = "table inet " + std::string(kNftTable) + " {}\ndelete table inet " + std::string(kNftTable) + "\n";
  std::string body;
  for (const auto& rule : rules) {
    // Only enabled outbound block rules become drops; all other rules are passed over without
    // error.
    if (rule.dir != "out" || rule.action != "block" || rule.enable == "no") continue;
    const auto match = protocol_match(rule.protocol, rule.remoteport);
    // One bad protocol or port fails the whole script, so no partial table is produced.
    if (!match) return std::unexpected(match.error());
    std::vector<std::string> v4, v6;
    const auto items = split_commas(rule.remoteip);
    // An empty list or "any" drops matching traffic to every address.
    const bool any = items.empty() || (items.size() == 1 && (items[0] == "any" || items[0] == "Any"));
    if (any) {
      body += "    " + *match + "drop\n";
      continue;
    }
    for (const auto& item : items) {
      const auto family = item_is_v6(item);
      if (!family) return std::unexpected("the rule's remote address list has an item that is not an address");
      (*family ? v6 : v4).push_back(item);
    }
    // Items are split by family because an ip daddr set holds only IPv4 and an ip6 daddr set only
    // IPv6; a rule naming both gives two lines.
    const auto set = [](const std::vector<std::string>& list) {
      std::string out;
      for (const auto& item : list) out += (out.empty() ? "" : ", ") + item;
      return out;
    };
    if (!v4.empty()) body += "    ip daddr { " + set(v4) + " } " + *match + "drop\n";
    if (!v6.empty()) body += "    ip6 daddr { " + set(v6) + " } " + *match + "drop\n";
  }
  // With no drops, the script only creates and deletes the table, which leaves none, so earlier
  // rules are removed.
  if (body.empty()) return script;
  // Loopback stays open, as the Windows firewall leaves it.
  return script + "table inet " + std::string(kNftTable) +
         " {\n  chain output {\n    type filter hook output priority 0; policy accept;\n    oifname \"lo\" accept\n" + body +
         "  }\n}\n";
}

}  // namespace tessaline::standins::live_rules
