// DNS forcing against the netsh and powershell stand-ins.
#include <algorithm>

#include "dns/dns.hpp"
#include "net_fixture.hpp"
#include "wg/tunnel_files.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::AdapterDns;
using standins::NrptRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The fixed argument prefix every powershell call starts with; the script is always the last
// argument.
const std::vector<std::string> kPowershell{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                           "Bypass",     "-Command"};

// The full expected argument list for one powershell script.
Call powershell(const std::string& script) {
  Call call = kPowershell;
  call.push_back(script);
  return call;
}

// The expected script for one tunnel's rule. It first removes any rule with the same Tessaline
// comment, then adds one for the whole namespace with the comma-joined servers, which is why
// forcing twice leaves one rule.
std::string add_rule_script(const std::string& name, const std::string& servers) {
  return "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Tessaline:" + name +
         "' } | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue ; Add-DnsClientNrptRule -Namespace '.' "
         "-NameServers '" +
         servers + "' -Comment 'Tessaline:" + name + "' -ErrorAction Stop | Out-Null";
}

class DnsForcing : public NetTest {
 protected:
  // Writes a minimal standard-flavour tunnel file holding only the section heads and the given
  // line.
  void write_conf(const std::string& name, const std::string& dns_line) {
    ASSERT_TRUE(wg::write_tunnel_conf(name, protocol::Flavor::Standard, "[Interface]\n" + dns_line + "\n[Peer]\n"));
  }
  // Fifteen adapter checks with a 1 ms pause by default keep tests fast; a longer poll gives real
  // waiting.
  dns::DnsOptions options(std::chrono::milliseconds poll = 1ms) const {
    return {.tools = tool_options(), .adapter_poll = poll, .adapter_tries = 15};
  }
  // still_active gives the same fixed answer at every check.
  Result<void> apply(const std::string& name, bool still_active = true, std::chrono::milliseconds poll = 1ms) {
    return run(dns::apply_dns(name, [still_active] { return still_active; }, options(poll)));
  }
};

TEST_F(DnsForcing, SetsTheAdapterServersPerFamilyAndOneRuleForAllNames) {
  scenario("adapter=present\n");
  write_conf("de-1", "DNS = 192.0.2.1, 192.0.2.2,192.0.2.3, 2001:db8::1");
  ASSERT_TRUE(apply("de-1"));
  // The expected order is the route listing, then one adapter check. Each family then gets a set
  // for its first server marked primary and an add for each further server, with index counting
  // from 2, IPv4 before IPv6. Last comes one rule with all servers in file order.
  EXPECT_THAT(
      calls(),
      ElementsAre(Call{"route", "print", "-4"}, Call{"netsh", "interface", "show", "interface", "name=de-1"},
                  Call{"netsh", "interface", "ipv4", "set", "dnsservers", "name=de-1", "static", "192.0.2.1", "primary",
                       "validate=no"},
                  Call{"netsh", "interface", "ipv4", "add", "dnsservers", "name=de-1", "192.0.2.2", "index=2",
                       "validate=no"},
                  Call{"netsh", "interface", "ipv4", "add", "dnsservers", "name=de-1", "192.0.2.3", "index=3",
                       "validate=no"},
                  Call{"netsh", "interface", "ipv6", "set", "dnsservers", "name=de-1", "static", "2001:db8::1",
                       "primary", "validate=no"},
                  powershell(add_rule_script("de-1", "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1"))));
  EXPECT_THAT(standins::read_adapter_dns(standin_dir()),
              ElementsAre(AdapterDns{"de-1", "ipv4", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
                          AdapterDns{"de-1", "ipv6", {"2001:db8::1"}}));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()),
              ElementsAre(NrptRule{".", "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1", "Tessaline:de-1"}));
  EXPECT_THAT(log.containing("tessaline_tunneld::wg"),
              ElementsAre(" INFO tessaline_tunneld::wg: netsh DNS applied to adapter name=\"de-1\" "
                          "dns_servers=[\"192.0.2.1\", \"192.0.2.2\", \"192.0.2.3\", \"2001:db8::1\"]",
                          " INFO tessaline_tunneld::wg: NRPT rule installed for all-namespace forcing name=\"de-1\""));

  // Forcing again replaces the rule instead of adding a second one.
  write_conf("de-1", "DNS = 192.0.2.9");
  // The second apply has a single server.
  ASSERT_TRUE(apply("de-1"));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), ElementsAre(NrptRule{".", "192.0.2.9", "Tessaline:de-1"}));
}

TEST_F(DnsForcing, AnAdapterThatNeverAppearsIsCheckedFifteenTimesThenTheRuleIsStillAdded) {
  scenario("adapter=absent\n");
  write_conf("de-1", "DNS = 192.0.2.1");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(apply("de-1", true, 200ms));  // the real pause: 15 checks take about 3 s
  // Fifteen checks 200 ms apart make the apply take about three seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  const auto all = calls();
  // Seventeen calls: the route listing, fifteen adapter checks and the rule script; no netsh set
  // runs for an adapter that never showed up.
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all[0], (Call{"route", "print", "-4"}));
  for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(all[i], (Call{"netsh", "interface", "show", "interface", "name=de-1"}));
  EXPECT_EQ(all[16], powershell(add_rule_script("de-1", "192.0.2.1")));
  // The missing adapter is only a warning.
  EXPECT_THAT(log.containing("WARN"),
              ElementsAre(" WARN tessaline_tunneld::wg: netsh DNS apply failed; adapter may use system DNS "
                          "name=\"de-1\" error=\"adapter 'de-1' did not appear within 3s of install\""));
}

TEST_F(DnsForcing, AnAdapterThatComesLateIsWaitedFor) {
  // after:3 makes the adapter appear at the third check.
  scenario("adapter=after:3\n");
  write_conf("x", "DNS = 192.0.2.1");
  ASSERT_TRUE(apply("x"));
  EXPECT_EQ(calls().size(), 6u);  // the route listing, three checks, one set, the rule
  EXPECT_THAT(standins::read_adapter_dns(standin_dir()), ElementsAre(AdapterDns{"x", "ipv4", {"192.0.2.1"}}));
}

TEST_F(DnsForcing, AFailedExtraServerIsWarnedAboutAndTheRestGoesOn) {
  // Every netsh add exits with 1, while the set still succeeds.
  scenario("adapter=present\nnetsh_add_exit=1\n");
  write_conf("x", "DNS = 192.0.2.1, 192.0.2.2");
  ASSERT_TRUE(apply("x"));
  // The failed extra server is warned about first, and both success lines still follow.
  EXPECT_THAT(log.containing("tessaline_tunneld::wg"),
              ElementsAre(" WARN tessaline_tunneld::wg: netsh add dnsservers extra returned exit code: 1 name=\"x\" "
                          "ip=\"192.0.2.2\"",
                          ::testing::StartsWith(" INFO tessaline_tunneld::wg: netsh DNS applied to adapter"),
                          ::testing::StartsWith(" INFO tessaline_tunneld::wg: NRPT rule installed")));
}

TEST_F(DnsForcing, AFailedRuleScriptIsWarnedAboutAndTheStepSucceeds) {
  // The rule script exits with 1: a warning, no rule, and the apply still succeeds.
  scenario("adapter=present\nnrpt_add_exit=1\n");
  write_conf("x", "DNS = 192.0.2.1");
  ASSERT_TRUE(apply("x"));
  EXPECT_THAT(log.containing("WARN"),
              ElementsAre(" WARN tessaline_tunneld::wg: NRPT rule add failed; expect DNS leaks name=\"x\" "
                          "error=\"NRPT cmdlet exited exit code: 1\""));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), IsEmpty());
}

TEST_F(DnsForcing, HostileEntriesNeverReachACommandLine) {
  scenario("adapter=present\n");
  const std::string long_entry(300, 'a');
  // The entries are quotes around a command, a server followed by a netsh keyword, an over-long
  // entry, a usable IPv6 server, a name=value pair and an address followed by a control sequence;
  // only the IPv6 one parses as an address.
  write_conf("x", "DNS = 1.1.1.1'; Start-Process calc; ', 9.9.9.9 index=1, " + long_entry +
                      ", 2001:db8::53, name=evil, 8.8.8.8\x1b[2J");
  ASSERT_TRUE(apply("x"));
  const std::string text = calls_text();
  // No dropped entry's text appears in any recorded command line, not even the address in front of
  // the control sequence.
  for (const auto* hostile : {"calc", "'1.1.1.1", "index=1 ", "aaaa", "evil", "\x1b", "8.8.8.8"}) {
    EXPECT_THAT(text, Not(HasSubstr(hostile))) << hostile;
  }
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), ElementsAre(NrptRule{".", "2001:db8::53", "Tessaline:x"}));
  const auto warnings = log.containing("DNS entry is not an IP address; dropped");
  // One warning for each dropped entry, five in file order, so index 2 is the 300-byte entry and
  // index 4 the one with control bytes.
  ASSERT_EQ(warnings.size(), 5u);
  for (const auto& w : warnings) EXPECT_THAT(w, HasSubstr("name=\"x\""));
  // Long entries and those with control bytes are named by their size only.
  EXPECT_THAT(warnings[2], HasSubstr("entry_bytes=300"));
  EXPECT_THAT(warnings[4], Not(HasSubstr("8.8.8.8")));

  // Nothing usable left: nothing runs.
  fs::remove(standin_dir() / "calls.log");
  write_conf("x", "DNS = 1.1.1.1'; calc; '");
  ASSERT_TRUE(apply("x"));
  // No entry parses, so not even the route listing runs.
  EXPECT_FALSE(fs::exists(standin_dir() / "calls.log"));
}

TEST_F(DnsForcing, NoDnsLineRunsNothingAndLogsNothing) {
  // A file with no DNS line.
  write_conf("x", "Address = 10.0.0.2/32");
  ASSERT_TRUE(apply("x"));
  EXPECT_FALSE(fs::exists(standin_dir() / "calls.log"));
  // No log line at all from the daemon's targets.
  EXPECT_THAT(log.containing("tessaline_tunneld"), IsEmpty());
}

TEST_F(DnsForcing, AMissingConfigurationFileIsTheOnlyFailure) {
  // No file was written for this name.
  const auto applied = apply("gone");
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message, ::testing::StartsWith("read conf for DNS apply: "));
  // A folder where the file should be cannot be read either.
  fs::create_directories(wg::tunnel_conf_path("folder"));
  const auto folder = apply("folder");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message, ::testing::StartsWith("read conf for DNS apply: Is a directory"));
  // Neither failure reaches any tool.
  EXPECT_FALSE(fs::exists(standin_dir() / "calls.log"));
}

TEST_F(DnsForcing, ATunnelNoLongerActiveGetsNoRule) {
  scenario("adapter=present\n");
  write_conf("x", "DNS = 192.0.2.1");
  ASSERT_TRUE(apply("x", false));
  // Once the tunnel is no longer active, no rule script runs, and that is not a warning.
  for (const auto& call : calls()) EXPECT_NE(call.front(), "powershell");
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), IsEmpty());
  EXPECT_THAT(log.containing("WARN"), IsEmpty());
}

TEST_F(DnsForcing, RulesOfEarlierRunsAreClearedAndOnlyThose) {
  scenario("adapter=present\n");
  // Two tunnels each leave their own rule.
  for (const auto* name : {"a", "b"}) {
    write_conf(name, "DNS = 192.0.2.1");
    ASSERT_TRUE(apply(name));
  }
  // A rule of someone else's stays.
  std::ofstream(standin_dir() / "nrpt", std::ios::app) << ".\t192.0.2.99\tCorporate\n";
  // Removal matches one tunnel's exact comment, so the rule for b and the foreign rule stay.
  EXPECT_TRUE(run(dns::remove_nrpt_rule("a", tool_options())));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()),
              ElementsAre(NrptRule{".", "192.0.2.1", "Tessaline:b"}, NrptRule{".", "192.0.2.99", "Corporate"}));
  // Clearing matches every Tessaline comment by pattern and leaves all others.
  run(dns::clear_nrpt_rules(tool_options()));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));
  EXPECT_EQ(calls().back(),
            powershell("Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Tessaline:*' } | "
                       "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue"));
}

TEST_F(DnsForcing, AHungToolIsEndedAtItsTimeLimit) {
  // Both tools would take 30 s; the 300 ms limit ends each of them.
  scenario("adapter=present\nnetsh_delay_ms=30000\npowershell_delay_ms=30000\n");
  write_conf("x", "DNS = 192.0.2.1");
  dns::DnsOptions bounded = options();
  bounded.tools.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // Both time-outs are only warnings, so the apply still succeeds, well inside 10 s.
  ASSERT_TRUE(run(dns::apply_dns("x", [] { return true; }, bounded)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THAT(log.containing("WARN"),
              ElementsAre(" WARN tessaline_tunneld::wg: netsh DNS apply failed; adapter may use system DNS name=\"x\" "
                          "error=\"netsh show: timed out after 300 ms\"",
                          " WARN tessaline_tunneld::wg: NRPT rule add failed; expect DNS leaks name=\"x\" "
                          "error=\"NRPT cmdlet failed: timed out after 300 ms\""));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), IsEmpty());
  // A removal that ran past its limit is an error, not a rule taken for gone.
  const auto removed = run(dns::remove_nrpt_rule("x", bounded.tools));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "NRPT cmdlet failed: timed out after 300 ms");
}

// Every server costs a tool call while the life cycle waits: the list is bounded.
TEST_F(DnsForcing, ServersBeyondSixteenAreDroppedWithOneWarning) {
  scenario("adapter=present\n");
  std::string line = "DNS = ";
  // Forty IPv4 servers, comma-separated with no spaces.
  for (int i = 1; i <= 40; ++i) line += "192.0.2." + std::to_string(i) + (i < 40 ? "," : "");
  write_conf("de-1", line);
  ASSERT_TRUE(apply("de-1"));
  const auto made = calls();
  // Counts only netsh calls, leaving out the route listing and the powershell rule.
  const auto netsh = std::count_if(made.begin(), made.end(), [](const Call& c) { return c[0] == "netsh"; });
  EXPECT_EQ(netsh, 1 + 16);  // the adapter check, one set and fifteen adds
  ASSERT_EQ(standins::read_adapter_dns(standin_dir()).size(), 1u);
  EXPECT_EQ(standins::read_adapter_dns(standin_dir())[0].servers.size(), 16u);
  // The first sixteen in file order are kept.
  EXPECT_EQ(standins::read_adapter_dns(standin_dir())[0].servers.back(), "192.0.2.16");
  EXPECT_THAT(log.containing("too many DNS servers"),
              ElementsAre(" WARN tessaline_tunneld::wg: too many DNS servers; the rest are dropped name=\"de-1\" "
                          "kept=16 dropped=24"));

  // Sixteen are all kept, without a warning.
  line = "DNS = ";
  for (int i = 1; i <= 16; ++i) line += "2001:db8::" + std::to_string(i) + (i < 16 ? "," : "");
  write_conf("de-2", line);
  ASSERT_TRUE(apply("de-2"));
  // Exactly sixteen stays within the bound, so the warning count stays at one.
  EXPECT_EQ(log.containing("too many DNS servers").size(), 1u);
}

// Servers no query may go to are dropped with one warning, whatever comes before them; junk in
// front of good servers never pushes them beyond the sixteen kept.
TEST_F(DnsForcing, ServersOutsideTheTunnelAreDroppedBeforeTheCut) {
  scenario("adapter=present\n");
  standins::write_routes(standin_dir(), {{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25}});
  // Unspecified, loopback, multicast, broadcast and link-local addresses, the default gateway, and
  // IPv4-mapped forms of loopback and the gateway. All sixteen come before the good servers, with
  // one repeated.
  const std::vector<std::string> unusable{
      "0.0.0.0",   "127.0.0.53",  "224.0.0.251", "255.255.255.255", "169.254.1.1", "192.168.1.1",
      "::",        "::1",         "ff02::fb",    "fe80::1",         "::ffff:127.0.0.1", "::ffff:192.168.1.1",
      "127.0.0.1", "239.1.1.1",   "169.254.169.254", "0.0.0.0",
  };
  std::string line = "DNS = ";
  for (const auto& server : unusable) line += server + ", ";
  // Another address on the gateway's subnet is kept; only the gateway itself is dropped.
  write_conf("de-1", line + "192.0.2.1, 192.168.1.53, 2001:db8::53");
  ASSERT_TRUE(apply("de-1"));
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()),
              ElementsAre(NrptRule{".", "192.0.2.1,192.168.1.53,2001:db8::53", "Tessaline:de-1"}));
  std::string dropped = "[";
  // Builds the expected quoted, comma-separated list in file order; the repeated entry appears
  // twice, so drops are not merged.
  for (const auto& server : unusable) dropped += (dropped.size() > 1 ? ", \"" : "\"") + server + "\"";
  EXPECT_THAT(log.containing("WARN"),
              ElementsAre(" WARN tessaline_tunneld::wg: DNS servers that would be asked outside the tunnel; dropped "
                          "name=\"de-1\" dropped=" + dropped + "]"));

  // Only unusable servers: nothing else runs.
  fs::remove(standin_dir() / "calls.log");
  // Both servers parse as addresses but are unusable.
  write_conf("de-2", "DNS = 127.0.0.1, ::1");
  ASSERT_TRUE(apply("de-2"));
  // The route table is still read before the servers are judged, and nothing runs after it.
  EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4"}));
  // The earlier rule for de-1 is still the only one; de-2 gets none.
  EXPECT_THAT(standins::read_nrpt_rules(standin_dir()), ::testing::SizeIs(1));
}

// A disconnect must not wait behind the rest of a long list.
TEST_F(DnsForcing, ATunnelTakenDownBetweenTwoCommandsGetsNoFurtherCommand) {
  scenario("adapter=present\n");
  const std::vector<std::string> servers{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1", "2001:db8::2"};
  // Taken down after the adapter check and the set, after the first add, after the last IPv4 add.
  for (const std::size_t active_for : {2u, 3u, 4u}) {
    SCOPED_TRACE(active_for);
    fs::remove(standin_dir() / "calls.log");
    // Reports active until the calls log holds active_for commands. With 3, the check, the set and
    // the first add run, and the second add never does.
    const auto still_active = [this, active_for] { return calls().size() < active_for; };
    // Calls apply_adapter_dns directly, so no route listing or rule script is part of the count.
    const auto applied = run(dns::apply_adapter_dns("de-1", servers, still_active, options()));
    ASSERT_FALSE(applied);
    // The error names the tunnel that went away.
    EXPECT_EQ(applied.error().message, "tunnel 'de-1' is no longer active");
    EXPECT_EQ(calls().size(), active_for);
  }
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
