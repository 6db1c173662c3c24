/*
 * Imitates the IPv4 route command over the Machine's route table: run_route dispatches print, add
 * and delete, each checking its arguments strictly and answering with the usage text on any other
 * shape. add and delete return a scenario exit code before touching the table, then read routes()
 * once and call set_routes() at most once. Stored metrics are the shown ones, a route's own plus
 * its interface's, the latter taken from the interface's own-address route at 256 plus that
 * metric. format_route_table lays the table out in fixed columns, adding missing own-address
 * routes only to the output.
 */
#include "route_tool.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "addresses.hpp"

namespace tessaline::standins {
namespace {

constexpr std::string_view kRule = "===========================================================================\r\n";

// Windows matches the destination against a filter that may hold '*' wildcards.
bool matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

ToolAnswer usage() {
  return {1, "", "route: bad command line. Use: route print -4 [destination] | add <destination> mask <mask> "
                 "<gateway> [metric <n>] | delete <destination> [mask <mask>] [<gateway>]\r\n"};
}

ToolAnswer print(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine) {
  std::size_t at = 1;
  // "-4" is optional and the filter defaults to "*", which matches every destination; more than
  // one filter argument gives usage.
  if (at < args.size() && args[at] == "-4") ++at;
  const std::string filter = at < args.size() ? args[at++] : "*";
  if (at != args.size()) return usage();
  return {0, format_route_table(machine.routes(), filter, scenario.route_on_link), ""};
}

constexpr std::string_view kHostMask = "255.255.255.255";
// Windows makes the route of an interface's own address at this metric.
constexpr int kOwnAddressRouteMetric = 256;

bool is_own_address_route(const Route& r, const std::string& interface_address) {
  return r.destination == interface_address && r.mask == kHostMask && r.gateway == "On-link" &&
         r.interface_address == interface_address;
}

// The table keeps routes as Windows shows them: a route's own metric plus its interface's, which
// the interface's own address route tells; an interface without one in the table counts as 0.
int interface_metric(const std::vector<Route>& routes, const std::string& interface_address) {
  for (const auto& r : routes) {
    // An own-address route at 281 gives an interface metric of 25; one below 256 is passed over.
    if (is_own_address_route(r, interface_address) && r.metric >= kOwnAddressRouteMetric) {
      return r.metric - kOwnAddressRouteMetric;
    }
  }
  return 0;
}

// The table with each interface's own address route, which Windows always lists.
std::vector<Route> with_own_address_routes(std::vector<Route> routes) {
  std::vector<std::string> interfaces;
  for (const auto& r : routes) {
    // Only IPv4 interface addresses, each once in first-seen order, get an own-address route.
    if (is_ipv4(r.interface_address) && std::ranges::find(interfaces, r.interface_address) == interfaces.end()) {
      interfaces.push_back(r.interface_address);
    }
  }
  for (const auto& address : interfaces) {
    if (std::ranges::none_of(routes, [&](const Route& r) { return is_own_address_route(r, address); })) {
      // Synthesised at 256 exactly, i.e. an interface metric of 0.
      routes.push_back({address, std::string(kHostMask), "On-link", address, kOwnAddressRouteMetric});
    }
  }
  return routes;
}

// The interface that reaches the gateway: the one of a route through it, else the gateway itself.
std::string interface_for(const std::vector<Route>& routes, const std::string& gateway) {
  for (const auto& r : routes) {
    // The first route through the same gateway decides; with none, the gateway address stands as
    // the interface.
    if (r.gateway == gateway) return r.interface_address;
  }
  return gateway;
}

ToolAnswer add(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine) {
  // add <destination> mask <mask> <gateway> [metric <n>]
  if (args.size() != 5 && args.size() != 7) return usage();
  // Metric 1 unless given.
  Route route{args[1], args[3], args[4], "", 1};
  if (args[2] != "mask" || !is_ipv4(route.destination) || !is_ipv4(route.mask) || !is_ipv4(route.gateway)) {
    return usage();
  }
  if (args.size() == 7) {
    const auto& m = args[6];
    const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), route.metric);
    // The metric must be the whole argument, an integer of at least 1: "x", "1x" and "0" all give
    // usage.
    if (args[5] != "metric" || ec != std::errc{} || end != m.data() + m.size() || route.metric < 1) return usage();
  }
  // The failure text goes to stdout, as the real tool prints it, and the table is not read or
  // written.
  if (scenario.route_add_exit != 0) {
    return {scenario.route_add_exit, "The route addition failed: The parameter is incorrect.\r\n\r\n", ""};
  }
  auto routes = machine.routes();
  for (const auto& r : routes) {
    // Destination, mask and gateway identify a route; a different metric does not make a new one.
    if (r.destination == route.destination && r.mask == route.mask && r.gateway == route.gateway) {
      return {1, "The route addition failed: The object already exists.\r\n\r\n", ""};
    }
  }
  route.interface_address = interface_for(routes, route.gateway);
  route.metric += interface_metric(routes, route.interface_address);
  routes.push_back(route);
  machine.set_routes(routes);
  return {0, " OK!\r\n", ""};
}

// delete <destination> [mask <mask>] [<gateway>]: as on Windows, every route to the destination
// goes unless a mask or gateway narrows it.
ToolAnswer remove(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine) {
  if (args.size() < 2 || args.size() > 5 || !is_ipv4(args[1])) return usage();
  std::string mask;
  std::string gateway;
  std::size_t at = 2;
  // "mask" is taken only when a value follows; "delete d mask" leaves "mask" as the gateway, which
  // must then pass is_ipv4.
  if (at + 1 < args.size() && args[at] == "mask") {
    mask = args[at + 1];
    at += 2;
  }
  if (at < args.size()) gateway = args[at++];
  if (at != args.size() || (!mask.empty() && !is_ipv4(mask)) || (!gateway.empty() && !is_ipv4(gateway))) {
    return usage();
  }
  if (scenario.route_delete_exit != 0) {
    return {scenario.route_delete_exit, "The route deletion failed: The parameter is incorrect.\r\n\r\n", ""};
  }
  auto routes = machine.routes();
  const auto removed = std::erase_if(routes, [&](const Route& r) {
    return r.destination == args[1] && (mask.empty() || r.mask == mask) && (gateway.empty() || r.gateway == gateway);
  });
  // When nothing matches, exit 1 and the table is not rewritten.
  if (removed == 0) return {1, "The route deletion failed: Element not found.\r\n\r\n", ""};
  machine.set_routes(routes);
  return {0, " OK!\r\n", ""};
}

}  // namespace

std::string format_route_table(const std::vector<Route>& table, std::string_view filter, std::string_view on_link) {
  const auto routes = with_own_address_routes(table);
  std::string out;
  out += kRule;
  out += "Interface List\r\n";
  out += "  1...........................Software Loopback Interface 1\r\n";
  out += kRule;
  out += "\r\nIPv4 Route Table\r\n";
  out += kRule;
  out += "Active Routes:\r\n";
  bool any = false;
  for (const auto& r : routes) {
    if (!matches(filter, r.destination)) continue;
    // The column header appears once, before the first matching route; with no match the section
    // reads "  None".
    if (!any) out += "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    any = true;
    // Stored routes keep "On-link"; only the output uses the scenario's word.
    const std::string_view gateway = r.gateway == "On-link" ? on_link : std::string_view(r.gateway);
    // Four right-aligned columns of 17 and the metric in 7.
    out += fmt::format("{:>17}{:>17}{:>17}{:>17}{:>7}\r\n", r.destination, r.mask, gateway, r.interface_address,
                       r.metric);
  }
  if (!any) out += "  None\r\n";
  out += kRule;
  out += "Persistent Routes:\r\n  None\r\n";
  return out;
}

ToolAnswer run_route(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine) {
  if (args.empty()) return usage();
  if (args[0] == "print") return print(args, scenario, machine);
  if (args[0] == "add") return add(args, scenario, machine);
  if (args[0] == "delete") return remove(args, scenario, machine);
  return usage();
}

}  // namespace tessaline::standins
