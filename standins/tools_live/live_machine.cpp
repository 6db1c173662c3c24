#include "live_machine.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "live_rules.hpp"
#include "system_tool.hpp"

namespace tessaline::standins {
namespace {

namespace fs = std::filesystem;
using live::run_tool;

// The resolver file is written whole and renamed into place.
void write_resolver(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temporary, path, ec);
}

// The namespace's own resolver file as `ip netns exec` bound it over /etc/resolv.conf when the
// service started (this process inherits that view); none when the namespace had none. It is
// what the machine's look-ups use again once no all-names rule is left.
std::optional<std::string> own_resolver(const std::string& netns) {
  const std::string source = "/netns/" + netns + "/resolv.conf";
  std::ifstream mounts("/proc/self/mountinfo");
  bool bound = false;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Once the file was replaced, the bound one is the old, unlinked one.
    if (root.ends_with("//deleted")) root.resize(root.size() - std::string_view("//deleted").size());
    if (point == "/etc/resolv.conf" && root.ends_with(source)) bound = true;
  }
  if (!bound) return std::nullopt;
  std::ifstream in("/etc/resolv.conf", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LiveMachine final : public Machine {
 public:
  LiveMachine(std::unique_ptr<Machine> record, LiveMachineSettings settings)
      : record_(std::move(record)), settings_(std::move(settings)) {}

  std::vector<Route> routes() override {
    const auto addresses = interface_addresses();
    std::vector<Route> out;
    const auto listed = run_tool("ip", {"-4", "-o", "route", "show", "table", "main"});
    if (!listed || !listed->ok()) return out;
    std::istringstream in(listed->out);
    for (std::string line; std::getline(in, line);) {
      if (auto route = live_rules::parse_ip_route(line, addresses)) out.push_back(*route);
    }
    return out;
  }

  // Only the difference is applied: a route is the same route by destination, mask and gateway.
  void set_routes(const std::vector<Route>& wanted) override {
    const auto addresses = interface_addresses();
    const auto current = routes();
    const auto same = [](const Route& a, const Route& b) {
      return a.destination == b.destination && a.mask == b.mask && a.gateway == b.gateway;
    };
    const auto contains = [&](const std::vector<Route>& list, const Route& r) {
      return std::any_of(list.begin(), list.end(), [&](const Route& x) { return same(x, r); });
    };
    for (const auto& route : current) {
      if (contains(wanted, route)) continue;
      if (auto args = live_rules::ip_route_args(route, addresses)) change_route("del", *args);
    }
    for (const auto& route : wanted) {
      if (contains(current, route)) continue;
      if (auto args = live_rules::ip_route_args(route, addresses)) change_route("add", *args);
    }
  }

  bool check_adapter(std::string_view name) override {
    (void)record_->check_adapter(name);  // keeps the record's count of checks
    const std::string device = settings_.interface.empty() ? std::string(name) : settings_.interface;
    const auto shown = run_tool("ip", {"link", "show", "dev", device});
    return shown && shown->ok();
  }

  std::vector<AdapterDns> adapter_dns() override { return record_->adapter_dns(); }
  void set_adapter_dns(const std::vector<AdapterDns>& entries) override {
    record_->set_adapter_dns(entries);
    apply_resolver();
  }

  std::vector<FirewallRule> firewall_rules() override { return record_->firewall_rules(); }
  void set_firewall_rules(const std::vector<FirewallRule>& rules) override {
    record_->set_firewall_rules(rules);
    const auto script = live_rules::nft_script(rules);
    if (!script) {
      std::cerr << "firewall: " << script.error() << "\n";
      return;
    }
    const auto ran = run_tool("nft", {"-f", "-"}, *script);
    if (!ran || !ran->ok()) std::cerr << "nft: " << (ran ? live::first_error_line(*ran) : ran.error()) << "\n";
  }

  // The namespace's own resolver file: `ip netns exec` put it in place when the service started.
  std::vector<std::string> machine_dns_servers() override {
    std::ifstream in("/etc/resolv.conf", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return live_rules::resolver_servers(text.str());
  }

  std::vector<NrptRule> nrpt_rules() override { return record_->nrpt_rules(); }
  void set_nrpt_rules(const std::vector<NrptRule>& rules) override {
    record_->set_nrpt_rules(rules);
    apply_resolver();
  }

 private:
  std::map<std::string, std::string> interface_addresses() {
    const auto listed = run_tool("ip", {"-4", "-o", "address", "show"});
    return listed && listed->ok() ? live_rules::parse_ip_addresses(listed->out) : std::map<std::string, std::string>{};
  }

  void change_route(const std::string& verb, const std::vector<std::string>& args) {
    std::vector<std::string> command{"-4", "route", verb};
    command.insert(command.end(), args.begin(), args.end());
    const auto ran = run_tool("ip", command);
    if (!ran || !ran->ok()) std::cerr << "ip route " << verb << ": " << (ran ? live::first_error_line(*ran) : ran.error()) << "\n";
  }

  // Without a namespace name there is no resolver file of our own to write.
  void apply_resolver() {
    if (settings_.netns.empty()) return;
    const fs::path path = fs::path("/etc/netns") / settings_.netns / "resolv.conf";
    const auto text = live_rules::resolver_file(record_->nrpt_rules(), record_->adapter_dns());
    std::error_code ec;
    if (text) {
      write_resolver(path, *text);
    } else if (const auto own = own_resolver(settings_.netns)) {
      write_resolver(path, *own);
    } else {
      fs::remove(path, ec);
    }
  }

  std::unique_ptr<Machine> record_;
  LiveMachineSettings settings_;
};

}  // namespace

std::unique_ptr<Machine> open_live_machine(std::unique_ptr<Machine> record, LiveMachineSettings settings) {
  return std::make_unique<LiveMachine>(std::move(record), std::move(settings));
}

}  // namespace tessaline::standins
