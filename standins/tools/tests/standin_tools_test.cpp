// The answers of the route, netsh and powershell stand-ins on a machine kept in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "netsh_tool.hpp"
#include "powershell_tool.hpp"
#include "record_machine.hpp"
#include "route_tool.hpp"
#include "standin_state.hpp"

namespace tessaline::standins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Args = std::vector<std::string>;

// Keeps each table in a public field so tests seed and inspect it directly; check_adapter ignores
// the name, counts calls and returns adapter.
class MemoryMachine final : public Machine {
 public:
  std::vector<Route> route_table;
  std::vector<AdapterDns> dns;
  std::vector<FirewallRule> rules;
  std::vector<NrptRule> nrpt;
  std::vector<std::string> own_dns{"192.0.2.53"};
  bool adapter = true;
  int checks = 0;

  std::vector<Route> routes() override { return route_table; }
  void set_routes(const std::vector<Route>& r) override { route_table = r; }
  bool check_adapter(std::string_view) override {
    ++checks;
    return adapter;
  }
  std::vector<AdapterDns> adapter_dns() override { return dns; }
  void set_adapter_dns(const std::vector<AdapterDns>& d) override { dns = d; }
  std::vector<FirewallRule> firewall_rules() override { return rules; }
  void set_firewall_rules(const std::vector<FirewallRule>& r) override { rules = r; }
  std::vector<NrptRule> nrpt_rules() override { return nrpt; }
  void set_nrpt_rules(const std::vector<NrptRule>& r) override { nrpt = r; }
  std::vector<std::string> machine_dns_servers() override { return own_dns; }
};

// kHome's metric 25 is also the interface metric that an own-address route at 281 implies.
const Route kHome{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25};
const Route kHalf{"0.0.0.0", "128.0.0.0", "10.8.0.1", "10.8.0.2", 5};

TEST(RouteStandin, PrintsTheWindowsLayout) {
  MemoryMachine m;
  m.route_table = {kHalf, kHome, {"192.0.2.10", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1}};
  const auto answer = run_route({"print", "-4", "0.0.0.0"}, {}, m);
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_THAT(answer.out, HasSubstr("Active Routes:\r\n"
                                    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
                                    "          0.0.0.0        128.0.0.0         10.8.0.1         10.8.0.2      5\r\n"
                                    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n"
                                    "===="));
  EXPECT_THAT(answer.out, Not(HasSubstr("192.0.2.10")));  // the filter shows default-route lines only
  // Without "-4" and a filter, print lists every route.
  EXPECT_THAT(run_route({"print"}, {}, m).out, HasSubstr("192.0.2.10"));
  m.route_table.clear();
  // An empty table has no interfaces, so no own-address route is synthesised and the section reads
  // None.
  EXPECT_THAT(run_route({"print", "-4", "0.0.0.0"}, {}, m).out, HasSubstr("Active Routes:\r\n  None\r\n"));
}

// As on Windows, a bare destination takes every route to it; a mask and gateway narrow it.
TEST(RouteStandin, DeleteTakesEveryRouteToTheDestinationUnlessNarrowed) {
  // lan and host share a destination and differ in mask and gateway, so the cases can tell how
  // each argument narrows the delete.
  const Route lan{"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.100", 281};
  const Route host{"192.168.1.0", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1};
  struct Case {
    Args args;
    int exit_code;
    std::vector<Route> left;
  };
  // Bare delete takes lan and host; mask plus gateway takes host; the /24 mask takes lan; a
  // gateway that matches nothing fails with the table intact; a dangling "mask" or an extra
  // argument is a usage error.
  const std::vector<Case> cases{
      {{"delete", "192.168.1.0"}, 0, {kHome}},
      {{"delete", "192.168.1.0", "mask", "255.255.255.255", "192.168.1.1"}, 0, {kHome, lan}},
      {{"delete", "192.168.1.0", "mask", "255.255.255.0"}, 0, {kHome, host}},
      {{"delete", "192.168.1.0", "mask", "255.255.255.255", "192.168.1.9"}, 1, {kHome, lan, host}},
      {{"delete", "192.168.1.0", "mask"}, 1, {kHome, lan, host}},
      {{"delete", "192.168.1.0", "mask", "255.255.255.255", "192.168.1.1", "x"}, 1, {kHome, lan, host}},
  };
  for (const auto& c : cases) {
    // A fresh machine per case, so each case starts from the same three routes.
    MemoryMachine m;
    m.route_table = {kHome, lan, host};
    EXPECT_EQ(run_route(c.args, {}, m).exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(m.route_table, c.left) << ::testing::PrintToString(c.args);
  }
}

TEST(RouteStandin, AddAndDeleteKeepTheTable) {
  MemoryMachine m;
  m.route_table = {kHome};
  const Args add{"add", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
  // The gateway is reached through kHome, so the route takes kHome's interface; with no
  // own-address route stored the metric stays 1.
  EXPECT_EQ(run_route(add, {}, m).exit_code, 0);
  EXPECT_THAT(m.route_table,
              ElementsAre(kHome, Route{"192.0.2.10", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1}));
  // The same destination, mask and gateway are already present.
  EXPECT_EQ(run_route(add, {}, m).exit_code, 1);  // already there
  EXPECT_EQ(run_route({"delete", "192.0.2.10"}, {}, m).exit_code, 0);
  EXPECT_EQ(run_route({"delete", "192.0.2.10"}, {}, m).exit_code, 1);  // nothing left to delete
  EXPECT_THAT(m.route_table, ElementsAre(kHome));

  ToolScenario failing;
  failing.route_add_exit = 1;
  // The scenario code is returned before the table is read, so the table is unchanged.
  EXPECT_EQ(run_route(add, failing, m).exit_code, 1);
  EXPECT_THAT(m.route_table, ElementsAre(kHome));
  // Missing "mask" keyword, a host name, a non-numeric metric, an unknown verb and no arguments at
  // all.
  for (const Args& bad : {Args{"add", "192.0.2.10", "255.255.255.255", "192.168.1.1"},
                          Args{"add", "host.test", "mask", "255.255.255.255", "192.168.1.1"},
                          Args{"add", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1", "metric", "x"},
                          Args{"-p", "add"}, Args{}}) {
    EXPECT_EQ(run_route(bad, {}, m).exit_code, 1);
  }
  EXPECT_THAT(m.route_table, ElementsAre(kHome));
}

// As Windows lists routes: each interface's route of its own address (at 256 plus the interface's
// metric), an added route at its own metric plus its interface's, on-link in the edition's words.
TEST(RouteStandin, ListsRoutesAsWindowsDoes) {
  // 281 is 256 plus kHome's interface metric 25.
  const Route own{"192.168.1.100", "255.255.255.255", "On-link", "192.168.1.100", 281};
  const Args add{"add", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
  struct Case {
    std::vector<Route> table;
    int shown_metric;
  };
  // With the own route stored the added route shows 26; without it, 1.
  for (const auto& c : {Case{{kHome, own}, 26}, Case{{kHome}, 1}}) {
    MemoryMachine m;
    m.route_table = c.table;
    ASSERT_EQ(run_route(add, {}, m).exit_code, 0);
    EXPECT_EQ(m.route_table.back(), (Route{"192.0.2.10", "255.255.255.255", "192.168.1.1", "192.168.1.100",
                                           c.shown_metric}));
    const auto listed = run_route({"print", "-4"}, {}, m).out;
    // The own-address route shows 281 when stored and 256 when synthesised, i.e. 256 + shown - 1
    // in both cases.
    EXPECT_THAT(listed, HasSubstr("    192.168.1.100  255.255.255.255          On-link    192.168.1.100    " +
                                  std::to_string(256 + c.shown_metric - 1) + "\r\n"));
    // find equals rfind only when the row appears once, so a stored own-address route is not also
    // synthesised.
    EXPECT_EQ(listed.find("192.168.1.100  255.255.255.255"), listed.rfind("192.168.1.100  255.255.255.255"));
    EXPECT_THAT(listed, HasSubstr("       192.0.2.10  255.255.255.255      192.168.1.1    192.168.1.100" +
                                  fmt::format("{:>7}", c.shown_metric) + "\r\n"));
  }
  MemoryMachine m;
  m.route_table = {kHome, own, {"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.100", 281}};
  ToolScenario localized;
  // A localized word replaces every On-link gateway in the output.
  localized.route_on_link = "Auf Verbindung";
  const auto listed = run_route({"print"}, localized, m).out;
  EXPECT_THAT(listed, HasSubstr("      192.168.1.0    255.255.255.0   Auf Verbindung    192.168.1.100    281\r\n"));
  EXPECT_THAT(listed, Not(HasSubstr("On-link")));
  // Blanks around "=" are trimmed, while those inside the value stay.
  EXPECT_EQ(parse_tool_scenario("route_on_link = Auf Verbindung\n").route_on_link, "Auf Verbindung");
}

TEST(NetshStandin, ReportsTheAdapterAndKeepsItsServers) {
  MemoryMachine m;
  m.adapter = false;
  const Args show{"interface", "show", "interface", "name=de-1"};
  // A missing adapter gives exit 1 with "does not exist" in stdout.
  const auto missing = run_netsh(show, {}, m);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.out, HasSubstr("does not exist"));
  m.adapter = true;
  EXPECT_EQ(run_netsh(show, {}, m).exit_code, 0);
  // Both show calls reached check_adapter.
  EXPECT_EQ(m.checks, 2);

  // "set" starts the list with one server, then two "add" calls with explicit indexes follow.
  EXPECT_EQ(run_netsh({"interface", "ipv4", "set", "dnsservers", "name=de-1", "static", "192.0.2.1", "primary",
                       "validate=no"},
                      {}, m)
                .exit_code,
            0);
  EXPECT_EQ(
      run_netsh({"interface", "ipv4", "add", "dnsservers", "name=de-1", "192.0.2.3", "index=3", "validate=no"}, {}, m)
          .exit_code,
      0);
  EXPECT_EQ(
      run_netsh({"interface", "ipv4", "add", "dnsservers", "name=de-1", "192.0.2.2", "index=2", "validate=no"}, {}, m)
          .exit_code,
      0);
  // The adds came as index 3 then index 2, yet the list ends ordered 1, 2, 3, so the index places
  // each server, not the call order.
  EXPECT_THAT(m.dns, ElementsAre(AdapterDns{"de-1", "ipv4", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}}));
  // An address of the other family, or no address at all, is refused.
  EXPECT_EQ(run_netsh({"interface", "ipv6", "set", "dnsservers", "name=de-1", "static", "192.0.2.1", "primary",
                       "validate=no"},
                      {}, m)
                .exit_code,
            1);
  // An address followed by a quote and more text is not an address, so it is refused.
  EXPECT_EQ(run_netsh({"interface", "ipv4", "set", "dnsservers", "name=de-1", "static", "1.1.1.1';calc", "primary",
                       "validate=no"},
                      {}, m)
                .exit_code,
            1);
  ToolScenario failing;
  failing.netsh_set_exit = 5;
  // The scenario's set failure code comes back as the exit code and the list stays as it was.
  EXPECT_EQ(run_netsh({"interface", "ipv4", "set", "dnsservers", "name=de-1", "static", "192.0.2.9", "primary",
                       "validate=no"},
                      failing, m)
                .exit_code,
            5);
  EXPECT_THAT(m.dns, ElementsAre(AdapterDns{"de-1", "ipv4", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}}));
}

TEST(NetshStandin, KeepsTheFirewallRules) {
  MemoryMachine m;
  const Args add{"advfirewall", "firewall",     "add",        "rule",       "name=Tessaline-KillSwitch",
                 "dir=out",     "action=block", "enable=yes", "profile=any"};
  const Args remove{"advfirewall", "firewall", "delete", "rule", "name=Tessaline-KillSwitch"};
  // Deleting with no matching rule fails.
  EXPECT_EQ(run_netsh(remove, {}, m).exit_code, 1);  // no rule matches
  EXPECT_EQ(run_netsh(add, {}, m).exit_code, 0);
  // A second add of the same name adds a second rule; delete then removes both and reports the
  // count.
  EXPECT_EQ(run_netsh(add, {}, m).exit_code, 0);
  EXPECT_EQ(m.rules.size(), 2u);
  const auto removed = run_netsh(remove, {}, m);
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_THAT(removed.out, HasSubstr("Deleted 2 rule(s)."));
  EXPECT_THAT(m.rules, IsEmpty());
  ToolScenario failing;
  failing.firewall_add_exit = 1;
  // An add that fails through the scenario stores nothing.
  EXPECT_EQ(run_netsh(add, failing, m).exit_code, 1);
  EXPECT_THAT(m.rules, IsEmpty());
  // A netsh command outside the supported ones is refused.
  EXPECT_EQ(run_netsh({"advfirewall", "reset"}, {}, m).exit_code, 1);
}

// The exact head run_powershell requires before the script.
const Args kHead{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};

Args powershell(const std::string& script) {
  Args args = kHead;
  args.push_back(script);
  return args;
}

// Builds the replace script with the same comment removed and set, as parse_nrpt_script expects
// it.
std::string add_script(const std::string& comment, const std::string& servers) {
  return "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq '" + comment +
         "' } | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue ; Add-DnsClientNrptRule -Namespace '.' "
         "-NameServers '" +
         servers + "' -Comment '" + comment + "' -ErrorAction Stop | Out-Null";
}

TEST(PowershellStandin, RunsTheThreeRuleScriptsAndNothingElse) {
  MemoryMachine m;
  // This rule's comment never matches the comments or pattern below, so it stays through every
  // script.
  m.nrpt = {{".", "192.0.2.99", "Corporate"}};
  EXPECT_EQ(run_powershell(powershell(add_script("Tessaline:a", "192.0.2.1,2001:db8::1")), {}, m).exit_code, 0);
  EXPECT_EQ(run_powershell(powershell(add_script("Tessaline:b", "192.0.2.2")), {}, m).exit_code, 0);
  // Replacing "Tessaline:a" drops its first rule and appends the new one, so it now follows
  // "Tessaline:b".
  EXPECT_EQ(run_powershell(powershell(add_script("Tessaline:a", "192.0.2.3")), {}, m).exit_code, 0);
  EXPECT_THAT(m.nrpt, ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}, NrptRule{".", "192.0.2.2", "Tessaline:b"},
                                  NrptRule{".", "192.0.2.3", "Tessaline:a"}));
  EXPECT_EQ(run_powershell(powershell("Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Tessaline:b' } | "
                                      "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue"),
                           {}, m)
                .exit_code,
            0);
  EXPECT_THAT(m.nrpt, ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}, NrptRule{".", "192.0.2.3", "Tessaline:a"}));
  // The pattern removes every remaining rule whose comment starts with the prefix.
  EXPECT_EQ(run_powershell(powershell("Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Tessaline:*' } | "
                                      "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue"),
                           {}, m)
                .exit_code,
            0);
  EXPECT_THAT(m.nrpt, ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));

  // An arbitrary command; servers holding a quote, which ends the value early so the text after it
  // no longer matches "' -Comment '"; a command appended after a full script; a removal without
  // its exact tail.
  const std::vector<std::string> refused{
      "Remove-Item C:\\ -Recurse",
      add_script("Tessaline:a", "1.1.1.1'; Start-Process calc; '"),  // breaks out of its quotes
      add_script("Tessaline:a", "192.0.2.1") + " ; calc",
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Tessaline:a' } | Remove-DnsClientNrptRule",
  };
  for (const auto& script : refused) {
    EXPECT_NE(run_powershell(powershell(script), {}, m).exit_code, 0) << script;
  }
  // The script alone, without the full flag head, is refused.
  EXPECT_NE(run_powershell({"-Command", add_script("Tessaline:a", "192.0.2.1")}, {}, m).exit_code, 0);
  EXPECT_THAT(m.nrpt, ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));

  ToolScenario failing;
  failing.nrpt_add_exit = 1;
  // The failing add still writes the removal of "Tessaline:c" (none here) and adds nothing, so
  // only the first rule is left.
  EXPECT_EQ(run_powershell(powershell(add_script("Tessaline:c", "192.0.2.1")), failing, m).exit_code, 1);
  EXPECT_THAT(m.nrpt, ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));
}

// The query lists the machine's own adapter and every adapter that has servers of its own.
TEST(PowershellStandin, ListsEveryAdaptersDnsServers) {
  MemoryMachine m;
  m.own_dns = {"192.0.2.53", "2001:db8::53"};
  m.dns = {{"tokyo", "ipv4", {"10.8.0.1", "10.8.0.2"}}};
  const auto listed = run_powershell(powershell(std::string(kDnsServerQuery)), {}, m);
  EXPECT_EQ(listed.exit_code, 0);
  // The machine's own servers come first under "Ethernet", then the adapter's, one line per
  // server.
  EXPECT_EQ(listed.out, "Ethernet\t192.0.2.53\r\nEthernet\t2001:db8::53\r\ntokyo\t10.8.0.1\r\ntokyo\t10.8.0.2\r\n");
  // Anything more after the query is another script: refused.
  EXPECT_NE(run_powershell(powershell(std::string(kDnsServerQuery) + " ; calc"), {}, m).exit_code, 0);
  ToolScenario failing;
  failing.machine_dns_exit = 1;
  // A query failing through the scenario writes nothing to stdout.
  const auto failed = run_powershell(powershell(std::string(kDnsServerQuery)), failing, m);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
}

TEST(ToolScenario, ReadsTheKeysATestSets) {
  ToolScenario expected;
  expected.adapter = AdapterMode::AfterChecks;
  expected.adapter_after = 4;
  expected.route_add_exit = 1;
  expected.nrpt_add_exit = 2;
  expected.powershell_delay_ms = 1500;
  // An unknown key and a non-numeric value are both ignored, leaving the defaults; a CR LF line
  // end and blanks around "=" are accepted.
  EXPECT_EQ(parse_tool_scenario("handshake=now\nadapter=after:4\nroute_add_exit=1\r\nnrpt_add_exit = 2\n"
                                "powershell_delay_ms=1500\nnetsh_set_exit=x\n"),
            expected);
  EXPECT_EQ(parse_tool_scenario("adapter=absent\n").adapter, AdapterMode::Absent);
  // With no key set, the adapter follows the tunnel service.
  EXPECT_EQ(parse_tool_scenario("").adapter, AdapterMode::WhileServiceRuns);
  EXPECT_THAT(parse_tool_scenario("").machine_dns, ElementsAre("192.0.2.53"));
  EXPECT_THAT(parse_tool_scenario("machine_dns=192.0.2.1, 2001:db8::1\n").machine_dns,
              ElementsAre("192.0.2.1", "2001:db8::1"));
  // An empty value gives no machine servers at all, not one empty entry.
  EXPECT_THAT(parse_tool_scenario("machine_dns=\n").machine_dns, IsEmpty());
  EXPECT_EQ(parse_tool_scenario("machine_dns_exit=1\n").machine_dns_exit, 1);
}

TEST(RecordMachine, KeepsTheStateInTheFolder) {
  // A folder named after the process id keeps concurrent test runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("record-machine-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ToolScenario scenario;
  scenario.adapter = AdapterMode::AfterChecks;
  scenario.adapter_after = 2;
  {
    // The machine is destroyed at the end of this scope, dropping the lock; a second open while it
    // lived would wait on flock, even in the same process.
    auto machine = open_record_machine(dir, scenario);
    machine->set_routes({kHome, kHalf});
    machine->set_adapter_dns({{"a", "ipv6", {"2001:db8::1", "2001:db8::2"}}});
    machine->set_firewall_rules({{"R", "out", "block", "yes", "any", "", "", ""}});
    machine->set_nrpt_rules({{".", "192.0.2.1", "Tessaline:a"}});
    // The first check of "a" counts 1, below adapter_after 2.
    EXPECT_FALSE(machine->check_adapter("a"));
  }
  {
    auto machine = open_record_machine(dir, scenario);
    // The count from the first machine was kept in adapter_checks.
    EXPECT_TRUE(machine->check_adapter("a"));  // the second check of a counts
    // "b" has its own count, which starts at 1.
    EXPECT_FALSE(machine->check_adapter("b"));
  }
  // The files are read directly, without a machine, as tests do.
  EXPECT_THAT(read_routes(dir), ElementsAre(kHome, kHalf));
  EXPECT_THAT(read_adapter_dns(dir), ElementsAre(AdapterDns{"a", "ipv6", {"2001:db8::1", "2001:db8::2"}}));
  EXPECT_THAT(read_firewall_rules(dir), ElementsAre(FirewallRule{"R", "out", "block", "yes", "any", "", "", ""}));
  EXPECT_THAT(read_nrpt_rules(dir), ElementsAre(NrptRule{".", "192.0.2.1", "Tessaline:a"}));
  std::filesystem::remove_all(dir);
}

// Adapters that end with their tunnel's service take their DNS servers with them; adapters that
// are always there keep theirs.
TEST(RecordMachine, AnAdaptersDnsServersEndWithIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("record-dns-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("TESSALINE_SERVICES_DIR", (dir / "services").c_str(), 1);  // no tunnel service runs
  // Neither adapter's service runs, so WhileServiceRuns drops both entries while Present keeps
  // both.
  const std::pair<AdapterMode, std::size_t> cases[] = {{AdapterMode::WhileServiceRuns, 0u}, {AdapterMode::Present, 2u}};
  for (const auto& [mode, kept] : cases) {
    ToolScenario scenario;
    scenario.adapter = mode;
    // Each iteration's machine is destroyed at the end of the loop body, so the next open of the
    // same folder gets the lock.
    auto machine = open_record_machine(dir / "state", scenario);
    machine->set_adapter_dns({{"old", "ipv4", {"192.0.2.1"}}, {"new", "ipv4", {"192.0.2.2"}}});
    EXPECT_EQ(machine->adapter_dns().size(), kept) << static_cast<int>(mode);
  }
  ::unsetenv("TESSALINE_SERVICES_DIR");
  std::filesystem::remove_all(dir);
}

TEST(CallLog, KeepsEachArgumentApartWhateverItHolds) {
  const auto dir = std::filesystem::temp_directory_path() / ("call-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("TESSALINE_STANDIN_DIR", dir.c_str(), 1);
  // Tab, newline and backslash inside an argument are written escaped, so each argument stays one
  // tab-separated field and the call one line.
  record_call("netsh", {"a\tb", "c\nnetsh\tforged", "d\\e"});
  std::ifstream in(dir / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("netsh\ta\\tb\tc\\nnetsh\\tforged\td\\\\e"));
  ::unsetenv("TESSALINE_STANDIN_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::standins
