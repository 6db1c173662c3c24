// Measures the time from a connect request to the "connected" event against the stand-in tools
// answering with a handshake at once, over repeated connect/disconnect cycles.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "tunneld_harness.hpp"

using namespace std::chrono_literals;
using namespace tessaline;

namespace {

bool is_state(const protocol::ServerMessage& m, protocol::TunnelState state) {
  const auto* e = std::get_if<protocol::server::Event>(&m);
  const auto* s = e ? std::get_if<protocol::event::StateChanged>(&e->event) : nullptr;
  return s && s->snapshot.state == state;
}

bool wait_for(e2e::LineClient& client, protocol::TunnelState state) {
  while (auto m = client.read_message(5000ms)) {
    if (is_state(*m, state)) return true;
  }
  return false;
}

struct Round {
  const char* label;
  protocol::Flavor flavor;
  const char* conf;
};

// Connect/disconnect cycles of one flavour; the connect times in milliseconds, empty on failure.
std::vector<double> measure(e2e::LineClient& client, std::uint64_t& id, const Round& round, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto started = e2e::Clock::now();
    client.send(id++, protocol::request::Connect{{round.flavor, "bench", round.conf, std::nullopt}});
    if (!wait_for(client, protocol::TunnelState::Connected)) {
      std::fprintf(stderr, "%s: no connected event in round %d\n", round.label, i);
      return {};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(e2e::Clock::now() - started).count());
    client.send(id++, protocol::request::Disconnect{});
    if (!wait_for(client, protocol::TunnelState::Disconnected)) return {};
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  e2e::TunneldUnderTest service(TESSALINE_TUNNELD, "bench");
  auto client = e2e::LineClient::connect(service.pipe, 5000ms);
  if (!client) {
    std::fprintf(stderr, "tunneld did not answer\n");
    return 1;
  }
  // The standard round runs the WireGuard stand-ins; the amnezia round registers a service that
  // runs the launcher, which loads the stand-in tunnel library.
  const Round kRounds[] = {
      {"standard", protocol::Flavor::Standard, "[Interface]\nPrivateKey = x\n[Peer]\nEndpoint = 192.0.2.1:1\n"},
      {"amnezia", protocol::Flavor::Amnezia,
       "[Interface]\nPrivateKey = x\nJc = 4\n[Peer]\nPublicKey = y\nEndpoint = 192.0.2.1:1\n"},
  };
  std::uint64_t id = 1;
  for (const auto& round : kRounds) {
    auto ms = measure(*client, id, round, rounds);
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    std::printf("%s: connect -> connected over %d rounds: median %.1f ms, mean %.1f ms, min %.1f ms, max %.1f ms\n",
                round.label, rounds, ms[ms.size() / 2], mean, ms.front(), ms.back());
  }
  std::printf("target: one poll interval (500 ms) + at most 100 ms = 600 ms\n");
  return 0;
}
