// The real tunnel service with every stand-in: host routes, adapter DNS, name-resolution rules and
// the kill-switch rule, as the machine holds them after connect, disconnect and a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "record_machine.hpp"
#include "tunneld_harness.hpp"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using standins::AdapterDns;
using standins::NrptRule;
using standins::Route;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kTunneld = TESSALINE_TUNNELD;

const Route kOnLink{"0.0.0.0", "0.0.0.0", "On-link", "10.8.0.2", 5};
const Route kHome{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25};

std::string conf(const std::string& dns_line) {
  return "[Interface]\nPrivateKey = cE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.8.0.2/32\n" + dns_line +
         "\n\n[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Reads messages until a state change to the state arrives; false when the time is up.
bool wait_for_state(LineClient& client, protocol::TunnelState state,
                    std::optional<std::string> active = std::nullopt) {
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    const auto message = client.read_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!message) return false;
    const auto* event = std::get_if<protocol::server::Event>(&*message);
    const auto* changed = event ? std::get_if<protocol::event::StateChanged>(&event->event) : nullptr;
    if (changed && changed->snapshot.state == state && (!active || changed->snapshot.active == active)) return true;
  }
  return false;
}

// Reads messages until the answer to the request arrives.
std::optional<protocol::Response> wait_for_answer(LineClient& client, std::uint64_t id,
                                                  std::chrono::milliseconds limit = kPatience) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto message = client.read_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!message) return std::nullopt;
    const auto* response = std::get_if<protocol::server::Response>(&*message);
    if (response && response->request_id == id) return response->response;
  }
  return std::nullopt;
}

class NetworkEndToEnd : public ::testing::Test {
 protected:
  fs::path standin(const TunneldUnderTest& service) const { return service.root / "standin"; }
  // Waits for a condition on the machine state that a background step brings about.
  bool eventually(const std::function<bool()>& condition) const {
    const auto until = Clock::now() + kPatience;
    while (!condition()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(NetworkEndToEnd, DnsRulesAndTheKillSwitchRuleFollowTheTunnelAndARestart) {
  TunneldUnderTest service(kTunneld, "net-dns");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client) << read_file(service.root / "stderr.txt");
  // A rule left by an earlier run is cleared at start, someone else's rule stays.
  {
    // Under the stand-ins' lock: the service's start-up clean-up may be running.
    auto machine = standins::open_record_machine(standin(service), {});
    auto rules = machine->nrpt_rules();
    rules.push_back({".", "192.0.2.99", "Corporate"});
    machine->set_nrpt_rules(rules);
  }
  ASSERT_TRUE(eventually([&] { return standins::read_nrpt_rules(standin(service)).size() == 1; }));

  ASSERT_TRUE(client->send(1, protocol::request::Connect{{protocol::Flavor::Standard, "Paris",
                                                          conf("DNS = 192.0.2.1, 192.0.2.2, 2001:db8::1"), "panel.test"}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  ASSERT_TRUE(eventually([&] { return standins::read_nrpt_rules(standin(service)).size() == 2; }));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)),
              ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"},
                          NrptRule{".", "192.0.2.1,192.0.2.2,2001:db8::1", "Tessaline:paris"}));
  EXPECT_THAT(standins::read_adapter_dns(standin(service)),
              ElementsAre(AdapterDns{"paris", "ipv4", {"192.0.2.1", "192.0.2.2"}},
                          AdapterDns{"paris", "ipv6", {"2001:db8::1"}}));
  EXPECT_THAT(standins::read_firewall_rules(standin(service)), IsEmpty());
  EXPECT_THAT(standins::read_routes(standin(service)), IsEmpty());  // a WireGuard tunnel gets no host routes

  ASSERT_TRUE(client->send(2, protocol::request::Disconnect{}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Disconnected));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)), ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));
  // With the flag off the rule is only ever removed: once at start and at each state change.
  EXPECT_TRUE(service.log_holds("INFO tessaline_tunneld::killswitch: removing firewall block", kPatience));
  for (const auto& call : service.calls()) {
    EXPECT_FALSE(call.starts_with("netsh\tadvfirewall\tfirewall\tadd")) << call;
  }

  // Connected again, then the service dies: its rule stays until the next start clears it.
  ASSERT_TRUE(client->send(3, protocol::request::Connect{{protocol::Flavor::Standard, "Paris",
                                                          conf("DNS = 192.0.2.1"), std::nullopt}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  ASSERT_TRUE(eventually([&] { return standins::read_nrpt_rules(standin(service)).size() == 2; }));
  client.reset();
  service.restart_after_kill();
  auto second = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return standins::read_nrpt_rules(standin(service)).size() == 1; }));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)), ElementsAre(NrptRule{".", "192.0.2.99", "Corporate"}));
}

TEST_F(NetworkEndToEnd, ADisconnectRightAfterConnectedLeavesNoRuleBehind) {
  TunneldUnderTest service(kTunneld, "net-slow");
  service.scenario("handshake=now\npowershell_delay_ms=1500\n");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, protocol::request::Connect{{protocol::Flavor::Standard, "slow",
                                                          conf("DNS = 192.0.2.1"), std::nullopt}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  ASSERT_TRUE(client->send(2, protocol::request::Disconnect{}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Disconnected));
  ASSERT_TRUE(service.log_holds("INFO tessaline_tunneld::engine: tunnel down", kPatience));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)), IsEmpty());
  // Any rule added was added before the teardown's removal.
  const auto calls = service.calls();
  std::ptrdiff_t last_add = -1, last_remove = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].find("Add-DnsClientNrptRule") != std::string::npos) last_add = static_cast<std::ptrdiff_t>(i);
    if (calls[i].ends_with("-eq 'Tessaline:slow' } | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue")) {
      last_remove = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_GT(last_remove, last_add);
}

TEST_F(NetworkEndToEnd, TheKillSwitchRuleBlocksWhileNoTunnelIsConnected) {
  TunneldUnderTest service(kTunneld, "net-kill");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  const auto rules = [&] { return standins::read_firewall_rules(standin(service)); };
  const standins::FirewallRule block_all{"Tessaline-KillSwitch", "out", "block", "yes", "any", "", "", ""};
  ASSERT_TRUE(client->send(1, protocol::request::SetKillSwitch{true}));
  ASSERT_TRUE(client->read_message(kPatience));
  // (The start-up removal may still be running here, so the rule is looked at from the connect on.)
  ASSERT_TRUE(client->send(2, protocol::request::Connect{{protocol::Flavor::Standard, "kill", conf(""), std::nullopt}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  EXPECT_TRUE(eventually([&] { return rules().empty(); }));
  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Disconnected));
  // The block of "disconnecting" and the one of "disconnected": each replaces the rule under the
  // other of its two names, so the one left may carry either.
  auto block_all_2 = block_all;
  block_all_2.name = "Tessaline-KillSwitch-2";
  EXPECT_TRUE(eventually([&] { return rules() == std::vector{block_all} || rules() == std::vector{block_all_2}; }))
      << ::testing::PrintToString(service.calls());
  // Answered once the rule is as asked; nothing that started earlier adds it again.
  ASSERT_TRUE(client->send(4, protocol::request::SetKillSwitch{false}));
  EXPECT_EQ(wait_for_answer(*client, 4), protocol::Response(protocol::response::Ok{}));
  EXPECT_THAT(rules(), IsEmpty());
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(rules(), IsEmpty());
}

// A kill switch asked by a second client while a shutdown hangs in its uninstall stands: the
// shutdown's release of the rule does not undo it.
TEST_F(NetworkEndToEnd, AKillSwitchAskedByAnotherClientDuringAShutdownStands) {
  for (const bool enabled : {true, false}) {
    TunneldUnderTest service(kTunneld, enabled ? "net-ks-on" : "net-ks-off");
    service.scenario("handshake=now\nuninstall_delay_ms=500\n");
    auto first = LineClient::connect(service.pipe, kPatience);
    auto second = LineClient::connect(service.pipe, kPatience);
    ASSERT_TRUE(first && second);
    const auto rules = [&] { return standins::read_firewall_rules(standin(service)); };
    const auto uninstalling = [&] {
      const auto calls = service.calls();
      return std::any_of(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.find("/uninstalltunnelservice") != std::string::npos; });
    };
    ASSERT_TRUE(first->send(1, protocol::request::Connect{{protocol::Flavor::Standard, "held", conf(""), std::nullopt}}));
    ASSERT_TRUE(wait_for_state(*first, protocol::TunnelState::Connected));
    ASSERT_TRUE(first->send(2, protocol::request::Shutdown{}));
    ASSERT_TRUE(eventually(uninstalling));
    ASSERT_TRUE(second->send(1, protocol::request::SetKillSwitch{enabled}));
    EXPECT_EQ(wait_for_answer(*second, 1), protocol::Response(protocol::response::Ok{}));
    EXPECT_EQ(wait_for_answer(*first, 2), protocol::Response(protocol::response::Ok{}));
    EXPECT_TRUE(eventually([&] { return rules().empty() != enabled; })) << enabled;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rules().empty(), !enabled) << enabled;
  }
}

TEST_F(NetworkEndToEnd, ATerminationSignalWithTheKillSwitchOnLeavesNoRule) {
  TunneldUnderTest service(kTunneld, "net-term");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, protocol::request::SetKillSwitch{true}));
  ASSERT_EQ(wait_for_answer(*client, 1), protocol::Response(protocol::response::Ok{}));
  ASSERT_TRUE(client->send(2, protocol::request::Connect{{protocol::Flavor::Standard, "term", conf(""), std::nullopt}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  const auto status = service.end_with(SIGTERM, kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The end's removal is the rule's last step: no block rule for "disconnected" comes behind it.
  EXPECT_THAT(standins::read_firewall_rules(standin(service)), IsEmpty());
  const auto calls = service.calls();
  const auto last_removal =
      std::find(calls.rbegin(), calls.rend(), "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tessaline-KillSwitch");
  ASSERT_NE(last_removal, calls.rend());
  EXPECT_TRUE(std::none_of(calls.rbegin(), last_removal, [](const std::string& c) { return c.find("\tadd\t") != std::string::npos; }));
}

TEST_F(NetworkEndToEnd, AnAmneziaTunnelKeepsEndpointAndPanelOutsideAndForcesItsDns) {
  TunneldUnderTest service(kTunneld, "net-amnezia");
  standins::write_routes(standin(service), {kOnLink, kHome});
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, protocol::request::Connect{{protocol::Flavor::Amnezia, "Oslo",
                                                          conf("DNS = 192.0.2.1, 2001:db8::1"), "198.51.100.20"}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected)) << service.log();
  // The endpoint and the panel each get a host route through the first listed gateway.
  EXPECT_THAT(standins::read_routes(standin(service)),
              ElementsAre(kOnLink, kHome, Route{"203.0.113.7", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1},
                          Route{"198.51.100.20", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1}));
  ASSERT_TRUE(eventually([&] { return !standins::read_nrpt_rules(standin(service)).empty(); }));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)),
              ElementsAre(NrptRule{".", "192.0.2.1,2001:db8::1", "Tessaline:oslo"}));
  EXPECT_THAT(standins::read_adapter_dns(standin(service)),
              ElementsAre(AdapterDns{"oslo", "ipv4", {"192.0.2.1"}}, AdapterDns{"oslo", "ipv6", {"2001:db8::1"}}));
  EXPECT_THAT(standins::read_firewall_rules(standin(service)), IsEmpty());

  ASSERT_TRUE(client->send(2, protocol::request::Disconnect{}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Disconnected));
  EXPECT_THAT(standins::read_routes(standin(service)), ElementsAre(kOnLink, kHome));
  EXPECT_THAT(standins::read_nrpt_rules(standin(service)), IsEmpty());
  const std::string log = service.log();
  EXPECT_THAT(log, HasSubstr("INFO tessaline_tunneld::wg: adding /32 endpoint exception endpoint_ip=203.0.113.7 "
                             "gw=192.168.1.1"));
  EXPECT_THAT(log, HasSubstr("INFO tessaline_tunneld::wg: removing /32 endpoint exception endpoint_ip=198.51.100.20"));
}

// The firewall rules as the netsh calls so far left them, after each call: rule name -> the
// conditions of each part.
std::vector<std::map<std::string, std::vector<std::string>>> firewall_history(const std::vector<std::string>& calls) {
  const std::string add = "netsh\tadvfirewall\tfirewall\tadd\trule\tname=";
  const std::string remove = "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=";
  std::map<std::string, std::vector<std::string>> rules;
  std::vector<std::map<std::string, std::vector<std::string>>> history;
  for (const auto& call : calls) {
    if (call.starts_with(add)) {
      const auto name_end = call.find('\t', add.size());
      rules[call.substr(add.size(), name_end - add.size())].push_back(call.substr(name_end));
    } else if (call.starts_with(remove)) {
      rules.erase(call.substr(remove.size()));
    } else {
      continue;
    }
    history.push_back(rules);
  }
  return history;
}

bool opens_dns(const std::map<std::string, std::vector<std::string>>& rules) {
  for (const auto& [name, parts] : rules) {
    for (const auto& part : parts) {
      if (part.find("remoteport=0-52,54-65535") != std::string::npos) return true;
    }
  }
  return false;
}

// With the kill switch on from "disconnected", an endpoint given by name is looked up while the
// rule lets DNS to the machine's servers through, and only then; an address needs no DNS.
TEST_F(NetworkEndToEnd, WithTheKillSwitchOnANamedEndpointIsLookedUpWithDnsLetThroughUntilTheLookUpEnds) {
  const struct {
    std::string endpoint;
    std::string scenario;
    bool dns_opened;
    bool warned;
  } cases[] = {
      {"localhost", "", true, false},
      {"192.0.2.7", "", false, false},
      {"localhost", "machine_dns_exit=1\n", false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Each its own folder and socket: a killed service's stand-ins may still be ending.
    TunneldUnderTest service(kTunneld, "net-named" + std::to_string(i));
    service.scenario("handshake=now\n" + c.scenario);
    auto client = LineClient::connect(service.pipe, kPatience);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(1, protocol::request::SetKillSwitch{true}));
    ASSERT_EQ(wait_for_answer(*client, 1), protocol::Response(protocol::response::Ok{}));
    std::string text = conf("");
    text.replace(text.find("203.0.113.7"), 11, c.endpoint);
    ASSERT_TRUE(client->send(2, protocol::request::Connect{{protocol::Flavor::Standard, "named", text, std::nullopt}}));
    ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected)) << c.endpoint << service.log();
    ASSERT_TRUE(eventually([&] { return standins::read_firewall_rules(standin(service)).empty(); }));

    const auto calls = service.calls();
    const bool asked = std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("powershell") && call.find("Get-DnsClientServerAddress") != std::string::npos;
    });
    EXPECT_EQ(asked, c.endpoint == "localhost") << c.endpoint;
    const auto history = firewall_history(calls);
    const auto first_open = std::find_if(history.begin(), history.end(), opens_dns);
    EXPECT_EQ(first_open != history.end(), c.dns_opened) << c.endpoint << c.scenario;
    if (first_open != history.end()) {
      // Once closed, never again; and a block stands at every moment from then to "connected".
      const auto closed = std::find_if_not(first_open, history.end(), opens_dns);
      ASSERT_NE(closed, history.end());
      EXPECT_TRUE(std::none_of(closed, history.end(), opens_dns));
      const auto removed = std::find_if(first_open, history.end(), [](const auto& rules) { return rules.empty(); });
      EXPECT_TRUE(std::all_of(first_open, removed, [](const auto& rules) { return !rules.empty(); }));
      // Closed by the rule that leaves the looked-up endpoint open.
      ASSERT_EQ(closed->size(), 1u);
      EXPECT_THAT(closed->begin()->second, ::testing::Contains(HasSubstr("protocol=tcp\tremoteip=127.0.0.1")));
    }
    EXPECT_EQ(service.log().find("no DNS servers to let through") != std::string::npos, c.warned) << service.log();
  }
}

// A killed service leaves its host routes; the next start removes them, and only them: on the
// stand-in's bare table, and on one as Windows lists it (each interface's own address route, a
// route's metric shown with its interface's added), in editions that word on-link otherwise.
TEST_F(NetworkEndToEnd, HostRoutesOfAKilledServiceAreGoneAfterTheNextStart) {
  const std::vector<Route> windows{
      kOnLink,
      kHome,
      {"127.0.0.0", "255.0.0.0", "On-link", "127.0.0.1", 331},
      {"127.0.0.1", "255.255.255.255", "On-link", "127.0.0.1", 331},
      {"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.100", 281},
      {"192.168.1.100", "255.255.255.255", "On-link", "192.168.1.100", 281},
      {"192.168.1.255", "255.255.255.255", "On-link", "192.168.1.100", 281},
  };
  const struct {
    std::vector<Route> table;
    std::string on_link;  // empty: "On-link"
    int shown_metric;     // of the routes the service adds
  } cases[] = {
      {{kOnLink, kHome}, "", 1},
      {windows, "", 26},
      {windows, "\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xaf\xe4\xb8\x8a", 26},
      {windows, "Auf Verbindung", 26},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    TunneldUnderTest service(kTunneld, "net-kill-routes" + std::to_string(i));
    if (!c.on_link.empty()) service.scenario("handshake=now\nroute_on_link=" + c.on_link + "\n");
    standins::write_routes(standin(service), c.table);
    auto client = LineClient::connect(service.pipe, kPatience);
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        client->send(1, protocol::request::Connect{{protocol::Flavor::Amnezia, "Oslo", conf(""), "198.51.100.20"}}));
    ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected)) << service.log();
    auto with_ours = c.table;
    with_ours.push_back({"203.0.113.7", "255.255.255.255", "192.168.1.1", "192.168.1.100", c.shown_metric});
    with_ours.push_back({"198.51.100.20", "255.255.255.255", "192.168.1.1", "192.168.1.100", c.shown_metric});
    ASSERT_EQ(standins::read_routes(standin(service)).size(), with_ours.size());
    EXPECT_EQ(standins::read_routes(standin(service)), with_ours);
    client.reset();
    service.restart_after_kill();
    ASSERT_TRUE(LineClient::connect(service.pipe, kPatience));
    EXPECT_TRUE(eventually([&] { return standins::read_routes(standin(service)) == c.table; }))
        << ::testing::PrintToString(standins::read_routes(standin(service)).size()) << service.log();
  }
}

// A record a second user wrote into a data folder that an administrator made open to all is not
// replayed, though the start gives it the service's owner and mode: it is moved aside, and the
// route it names (the user's own, just as the service would add it) stays.
TEST_F(NetworkEndToEnd, AHostRouteRecordOfAnotherUserIsMovedAsideAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a record of another user";
  TunneldUnderTest service(kTunneld, "net-foreign-record");
  const Route users{"198.51.100.20", "255.255.255.255", "192.168.1.1", "192.168.1.100", 1};
  standins::write_routes(standin(service), {kOnLink, kHome, users});
  ASSERT_TRUE(LineClient::connect(service.pipe, kPatience));
  const fs::path data = service.root / "data" / "Tessaline";
  fs::permissions(data, fs::perms::all);
  std::ofstream(data / "host-routes") << "198.51.100.20 192.168.1.1\n";
  ASSERT_EQ(::chown((data / "host-routes").c_str(), 1000, 1000), 0);
  service.restart_after_kill();
  ASSERT_TRUE(LineClient::connect(service.pipe, kPatience));
  EXPECT_TRUE(service.log_holds("host route record not written by the service; moved aside, not replayed", kPatience))
      << service.log();
  EXPECT_THAT(standins::read_routes(standin(service)), ElementsAre(kOnLink, kHome, users));
  EXPECT_FALSE(fs::exists(data / "host-routes"));
}

// How long the desktop program waits for the answer to a request before it gives up.
constexpr auto kDesktopReplyWait = 10000ms;

// Sends the request and measures how long its answer takes; none when none came.
std::optional<Clock::duration> answer_time(LineClient& client, std::uint64_t id, const protocol::Request& request) {
  const auto sent = Clock::now();
  if (!client.send(id, request) || !wait_for_answer(client, id, 3 * kPatience)) return std::nullopt;
  return Clock::now() - sent;
}

// The connect's answer limit: past it, a connect held by a hung tool is answered and its steps go on.
constexpr auto kConnectAnswerLimit = 7000ms;

// What a status asked right after an answer shows, as "state:active".
std::string status_now(LineClient& client, std::uint64_t id) {
  if (!client.send(id, protocol::request::Status{})) return "not sent";
  const auto answer = wait_for_answer(client, id, kPatience);
  const auto* status = answer ? std::get_if<protocol::response::Status>(&*answer) : nullptr;
  if (!status) return "no status";
  return std::string(protocol::state_name(status->snapshot.state)) + ":" + status->snapshot.active.value_or("-");
}

// The switch's removal of the old tunnel's name-resolution rule waits out the hung PowerShell's
// 10 s limit; the answer must not wait for it. It comes at the connect's limit, and from then on
// the status shows the new tunnel "connecting", not the old one "connected".
TEST_F(NetworkEndToEnd, AHungNameRuleRemovalDoesNotHoldAServerSwitchPastTheDesktopsWait) {
  TunneldUnderTest service(kTunneld, "net-hung-ps");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, protocol::request::Connect{{protocol::Flavor::Standard, "Berlin",
                                                          conf("DNS = 192.0.2.1"), std::nullopt}}));
  ASSERT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected));
  ASSERT_TRUE(eventually([&] { return !standins::read_nrpt_rules(standin(service)).empty(); }));
  service.scenario("handshake=now\npowershell_delay_ms=60000\n");
  const auto took = answer_time(
      *client, 2, protocol::request::Connect{{protocol::Flavor::Standard, "Rome", conf(""), std::nullopt}});
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, kConnectAnswerLimit);
  EXPECT_LT(*took, kDesktopReplyWait);
  EXPECT_EQ(status_now(*client, 3), "connecting:rome");
  // The switch goes on after its answer.
  EXPECT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected, "rome")) << service.log();
}

// With `route` hung, the endpoint's and the panel's host routes each wait out the tool's 10 s
// limit in a row; the answer must not wait for them, and the status then says "connecting".
TEST_F(NetworkEndToEnd, AHungRouteToolDoesNotHoldAnAmneziaConnectPastTheDesktopsWait) {
  TunneldUnderTest service(kTunneld, "net-hung-route");
  standins::write_routes(standin(service), {kOnLink, kHome});
  service.scenario("handshake=now\nroute_delay_ms=60000\n");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  const auto took = answer_time(
      *client, 1, protocol::request::Connect{{protocol::Flavor::Amnezia, "Oslo", conf(""), "198.51.100.20"}});
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, kConnectAnswerLimit);
  EXPECT_LT(*took, kDesktopReplyWait);
  EXPECT_EQ(status_now(*client, 2), "connecting:oslo");
  EXPECT_TRUE(wait_for_state(*client, protocol::TunnelState::Connected, "oslo")) << service.log();
}

}  // namespace
}  // namespace tessaline::e2e
