// The real tunnel service with the stand-in WireGuard tools in record mode and a client on its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tunneld_harness.hpp"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The service binary's path is fixed by the build through the TESSALINE_TUNNELD definition, so
// each test runs the program the build produced.
const fs::path kTunneld = TESSALINE_TUNNELD;
// The key text is distinctive so the checks at the end of the first test can search for it
// verbatim in the service log and its standard error.
constexpr const char* kPrivateKey = "cE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=";

// The first test reads the installed .conf file back and expects exactly this text, so any change
// here is checked on both sides at once.
std::string test_conf() {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
         "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\n"
         "AllowedIPs = 0.0.0.0/0\n";
}

// The service derives the installed tunnel's name from the display name given here: the first test
// sends "Tokyo #2" and expects every tool call and file to use tokyo-2.
protocol::request::Connect connect_request(const std::string& name) {
  return {protocol::TunnelConfig{protocol::Flavor::Standard, name, test_conf(), std::nullopt}};
}

// The calls of the WireGuard tools; the system tools' calls are checked in their own tests.
std::vector<std::string> wireguard_calls(const TunneldUnderTest& service) {
  // Each recorded call is one tab-separated line. Only lines that begin with the wireguard or wg
  // tool name are kept, so calls to other tools never disturb the exact-sequence checks.
  auto calls = service.calls();
  std::erase_if(calls, [](const std::string& c) { return !c.starts_with("wireguard\t") && !c.starts_with("wg\t"); });
  return calls;
}

// The raw line is kept so a failing check can print it and exact-JSON checks can compare it. The
// arrival time is kept for callers that need it.
struct Received {
  std::string line;
  protocol::ServerMessage message;
  Clock::time_point at;
};

// Reads until the predicate holds for a message or the time is up; returns everything read.
template <class Pred>
std::vector<Received> read_until(LineClient& client, Pred done, std::chrono::milliseconds limit) {
  std::vector<Received> got;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Each read gets only the time left before the overall deadline, so a stream of unmatched
    // messages cannot stretch the wait past limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const auto line = client.read_line(left);
    // A failed read ends the loop, whether it timed out or the socket closed. Tests that expect
    // the service to end use this to collect everything up to the close.
    if (!line) break;
    auto message = protocol::parse_server_message(*line);
    // An unparsable line is dropped and never returned. When done matches, that message is the
    // last element, which callers check through got.back().
    if (!message) continue;
    got.push_back({*line, *message, Clock::now()});
    if (done(got.back().message)) break;
  }
  return got;
}

// The result is non-null only for a StateChanged event and points into m. This is why the first
// test copies the connected snapshot before got is reassigned.
const protocol::StatusSnapshot* snapshot_of(const protocol::ServerMessage& m) {
  const auto* event = std::get_if<protocol::server::Event>(&m);
  if (!event) return nullptr;
  const auto* changed = std::get_if<protocol::event::StateChanged>(&event->event);
  return changed ? &changed->snapshot : nullptr;
}

bool is_state(const protocol::ServerMessage& m, protocol::TunnelState state) {
  const auto* s = snapshot_of(m);
  return s && s->state == state;
}

bool is_response(const protocol::ServerMessage& m, std::uint64_t id) {
  const auto* r = std::get_if<protocol::server::Response>(&m);
  return r && r->request_id == id;
}

TEST(TunneldEndToEnd, ConnectStatsAndDisconnectThroughTheStandInTools) {
  TunneldUnderTest service(kTunneld, "main");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client) << read_file(service.root / "stderr.txt");

  // The hello reply is compared as an exact line, so a change in field order or spacing fails here
  // as well.
  ASSERT_TRUE(client->send(1, protocol::request::Hello{}));
  EXPECT_EQ(client->read_line(kPatience),
            R"({"kind":"response","request_id":1,"response":{"op":"hello","version":"0.2.45"}})");

  ASSERT_TRUE(client->send(2, connect_request("Tokyo #2")));
  auto got = read_until(
      *client, [](const auto& m) { return is_state(m, protocol::TunnelState::Connected); }, kPatience);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_state(got.back().message, protocol::TunnelState::Connected)) << got.back().line;
  const auto connected = *snapshot_of(got.back().message);
  EXPECT_EQ(connected.active, "tokyo-2");
  EXPECT_TRUE(connected.since_unix && connected.last_handshake_unix);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& r) { return is_response(r.message, 2); }));
  // "connecting" comes first unless it merged with "connected" (a latest-value status).
  const auto* first = snapshot_of(got.front().message);
  // The Connect response can arrive before the first state event, so the second message is tried
  // when the first carries no snapshot.
  if (first == nullptr) first = snapshot_of(got[1].message);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->state == protocol::TunnelState::Connecting || first->state == protocol::TunnelState::Connected);

  // A traffic sample every 3 s while connected.
  std::vector<Clock::time_point> samples;
  // The predicate records the arrival of each Stats event as it is read and stops the read at the
  // second one.
  got = read_until(
      *client,
      [&](const protocol::ServerMessage& m) {
        const auto* e = std::get_if<protocol::server::Event>(&m);
        if (e && std::holds_alternative<protocol::event::Stats>(e->event)) {
          EXPECT_EQ(std::get<protocol::event::Stats>(e->event), (protocol::event::Stats{100, 200, std::nullopt}));
          samples.push_back(Clock::now());
        }
        return samples.size() == 2;
      },
      kPatience);
  ASSERT_EQ(samples.size(), 2u);
  // The sampler keeps its 3 s beat: a sample delayed on a loaded machine leaves a shorter gap to the next.
  EXPECT_GT(samples[1] - samples[0], 1000ms);
  EXPECT_LT(samples[1] - samples[0], 4000ms);
  // Every stats line must match the exact JSON, including rtt_ms written as null.
  for (const auto& r : got) {
    if (const auto* e = std::get_if<protocol::server::Event>(&r.message);
        e && std::holds_alternative<protocol::event::Stats>(e->event)) {
      EXPECT_EQ(r.line, R"({"kind":"event","event":{"event":"stats","rx_bytes":100,"tx_bytes":200,"rtt_ms":null}})");
    }
  }
  // The watchdog refreshes the status 5 s after the handshake, keeping the time it was entered.
  const auto is_refresh = [&](const protocol::ServerMessage& m) {
    const auto* s = snapshot_of(m);
    return s && s->state == protocol::TunnelState::Connected && s->since_unix == connected.since_unix;
  };
  // The refresh may already be among the messages read while waiting for samples. A second wait
  // happens only when it is not there.
  if (std::none_of(got.begin(), got.end(), [&](const auto& r) { return is_refresh(r.message); })) {
    got = read_until(*client, is_refresh, kPatience);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(is_refresh(got.back().message)) << got.back().line;
  }

  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  got = read_until(
      *client, [](const auto& m) { return is_state(m, protocol::TunnelState::Disconnected); }, kPatience);
  ASSERT_FALSE(got.empty());
  // The final state is checked as an exact line, with every field of the snapshot emptied to null.
  EXPECT_EQ(
      got.back().line,
      R"({"kind":"event","event":{"event":"state_changed","state":"disconnected","active":null,"since_unix":null,"last_handshake_unix":null}})");
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const auto& r) { return is_state(r.message, protocol::TunnelState::Disconnecting); }));

  // The tools saw exactly the command lines of the installation, the reads and the removal. A traffic
  // sample taken just before the disconnect may still be reading while the tunnel is removed.
  const std::string conf_path = (service.tunnels_dir() / "tokyo-2.conf").string();
  EXPECT_EQ(read_file(conf_path), test_conf());
  auto calls = wireguard_calls(service);
  // The dump reads are counted and removed first, because their number depends on timing. What
  // remains must be exactly the install call followed by the uninstall call.
  const auto reads = std::erase(calls, "wg\tshow\ttokyo-2\tdump");
  EXPECT_GE(reads, 2u);
  EXPECT_THAT(calls, ElementsAre("wireguard\t/installtunnelservice\t" + conf_path,
                                 "wireguard\t/uninstalltunnelservice\ttokyo-2"));

  // The log has the engine's lines and never the private key the dump carried.
  EXPECT_TRUE(service.log_holds("INFO tessaline_tunneld::engine: tunnel down", kPatience));
  const std::string log = service.log();
  EXPECT_THAT(
      log,
      HasSubstr(
          "INFO tessaline_tunneld::engine: tunnel installed; awaiting handshake name=\"tokyo-2\" flavor=Standard"));
  EXPECT_THAT(log, HasSubstr("INFO tessaline_tunneld::engine: stats sample name=\"tokyo-2\" flavor=Standard rx=100 "
                             "tx=200 subscribers=1 send_ok=true"));
  EXPECT_THAT(log, HasSubstr("INFO tessaline_tunneld::engine: tunnel down"));
  // The configuration sent to the service carried the key, so neither the log nor the standard
  // error may contain it.
  EXPECT_THAT(log, Not(HasSubstr(kPrivateKey)));
  EXPECT_THAT(read_file(service.root / "stderr.txt"), Not(HasSubstr(kPrivateKey)));
}

TEST(TunneldEndToEnd, ATerminationSignalTakesTheTunnelDownBeforeTheServiceEnds) {
  TunneldUnderTest service(kTunneld, "signal");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, connect_request("berlin")));
  const auto got = read_until(
      *client, [](const auto& m) { return is_state(m, protocol::TunnelState::Connected); }, kPatience);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_state(got.back().message, protocol::TunnelState::Connected));
  // Two more clients, each in session once its hello is answered.
  std::vector<LineClient> others;
  // Each extra client waits for its hello to be answered, so it is in session before the signal
  // arrives and must receive the final state.
  for (int i = 0; i < 2; ++i) {
    auto other = LineClient::connect(service.pipe, kPatience);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send(1, protocol::request::Hello{}));
    ASSERT_FALSE(read_until(*other, [](const auto& m) { return std::holds_alternative<protocol::server::Response>(m); }, kPatience)
                     .empty());
    others.push_back(std::move(*other));
  }

  // SIGTERM must lead to a normal exit with status 0, not to death by the signal.
  const auto status = service.end_with(SIGTERM, kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Every client has the final "disconnected" once, and nothing after it.
  others.push_back(std::move(*client));
  for (auto& each : others) {
    // The predicate never matches, so each read runs until the socket closes after the service
    // ends, or until kPatience runs out.
    const auto rest = read_until(each, [](const auto&) { return false; }, kPatience);
    const auto finals = std::count_if(rest.begin(), rest.end(), [](const Received& r) {
      return is_state(r.message, protocol::TunnelState::Disconnected);
    });
    EXPECT_EQ(finals, 1);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(is_state(rest.back().message, protocol::TunnelState::Disconnected)) << rest.back().line;
  }
  auto calls = wireguard_calls(service);
  // With the dump reads removed, the last tool call must be the removal. The record file under
  // services must also be gone.
  std::erase(calls, "wg\tshow\tberlin\tdump");  // reads may overlap the removal
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "wireguard\t/uninstalltunnelservice\tberlin");
  EXPECT_FALSE(fs::exists(service.root / "services" / "wireguardtunnel$berlin"));
}

TEST(TunneldEndToEnd, ASecondInstanceLeavesTheRunningTunnelAlone) {
  TunneldUnderTest service(kTunneld, "second");
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(1, connect_request("berlin")));
  const auto got = read_until(
      *client, [](const auto& m) { return is_state(m, protocol::TunnelState::Connected); }, kPatience);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_state(got.back().message, protocol::TunnelState::Connected));
  const fs::path record = service.root / "services" / "wireguardtunnel$berlin";
  ASSERT_TRUE(fs::exists(record));
  const auto tunnel_calls = [&] {
    auto calls = wireguard_calls(service);
    std::erase(calls, "wg\tshow\tberlin\tdump");  // the first one's reads go on
    return calls;
  };
  const auto calls_before = tunnel_calls();
  // Counts the NRPT rule queries the service issues once at start-up. A second instance that got
  // far enough to clear them would raise the count above one.
  const auto start_up_clears = [&] {
    const auto calls = service.calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.find("Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Tessaline:*' }") != std::string::npos;
    });
  };
  ASSERT_EQ(start_up_clears(), 1);

  // The pipe is taken: the second one says so and ends, having started no engine and removed nothing.
  const auto status = service.run_second_instance(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string second_log = read_file(service.root / "stderr-second.txt");
  EXPECT_THAT(second_log,
              HasSubstr("ERROR tessaline_tunneld: pipe server exited with error: Address already in use (os error 98)"));
  EXPECT_THAT(second_log, Not(HasSubstr("firewall block")));
  EXPECT_THAT(second_log, Not(HasSubstr("leftover")));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(tunnel_calls(), calls_before);
  EXPECT_EQ(start_up_clears(), 1);

  // The first one still serves, and its tunnel is still up.
  ASSERT_TRUE(client->send(2, protocol::request::Status{}));
  const auto answer = read_until(*client, [](const auto& m) { return is_response(m, 2); }, kPatience);
  ASSERT_FALSE(answer.empty());
  const auto* response = std::get_if<protocol::server::Response>(&answer.back().message);
  ASSERT_TRUE(response && response->request_id == 2);
  const auto* current = std::get_if<protocol::response::Status>(&response->response);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->snapshot.state, protocol::TunnelState::Connected);
  EXPECT_EQ(current->snapshot.active, "berlin");
}

}  // namespace
}  // namespace tessaline::e2e
