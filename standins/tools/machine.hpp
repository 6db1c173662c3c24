#pragma once
// The machine the stand-ins for route, netsh and powershell act on. The command-line handling
// (route_tool, netsh_tool, powershell_tool) only talks to this interface: the record mode keeps
// the machine in files of the stand-in folder (record_machine); a live mode can act on a real
// network namespace instead without changing the tools' answers.

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins {

struct Route {
  std::string destination;
  std::string mask;
  std::string gateway;  // an address or "On-link"
  std::string interface_address;
  int metric = 0;
  bool operator==(const Route&) const = default;
};

struct AdapterDns {
  std::string adapter;
  std::string family;  // "ipv4" or "ipv6"
  std::vector<std::string> servers;
  bool operator==(const AdapterDns&) const = default;
};

struct FirewallRule {
  std::string name;
  std::string dir;
  std::string action;
  std::string enable;
  std::string profile;
  std::string remoteip;  // empty: any address
  std::string protocol;    // empty: any protocol ("tcp", "udp", "icmpv4", "icmpv6")
  std::string remoteport;  // empty: any port, e.g. "0-51819,51821-65535"
  bool operator==(const FirewallRule&) const = default;
};

struct NrptRule {
  std::string name_space;
  std::string servers;  // comma-separated, as given
  std::string comment;
  bool operator==(const NrptRule&) const = default;
};

class Machine {
 public:
  virtual ~Machine() = default;

  virtual std::vector<Route> routes() = 0;
  virtual void set_routes(const std::vector<Route>& routes) = 0;

  // Counts one check of the adapter and says whether it is there now.
  virtual bool check_adapter(std::string_view name) = 0;
  virtual std::vector<AdapterDns> adapter_dns() = 0;
  virtual void set_adapter_dns(const std::vector<AdapterDns>& entries) = 0;

  virtual std::vector<FirewallRule> firewall_rules() = 0;
  virtual void set_firewall_rules(const std::vector<FirewallRule>& rules) = 0;

  virtual std::vector<NrptRule> nrpt_rules() = 0;
  virtual void set_nrpt_rules(const std::vector<NrptRule>& rules) = 0;

  // The DNS servers of the machine's own network adapter (not a tunnel's).
  virtual std::vector<std::string> machine_dns_servers() = 0;
};

// What a tool prints and how it exits.
struct ToolAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

}  // namespace tessaline::standins
