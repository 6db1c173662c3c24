// Real-tunnel figures, a benchmark and not a test (run as root where live_net.sh check passes):
//  (1) raw bring-up: wireguard-go + wg setconf + addresses and routes to the first handshake;
//  (2) the same through the tunnel service: connect request to the "connected" event;
//  (3) the status round trip over the socket while 8 clients receive events and the tunnel
//      carries traffic, next to a bare echo on the same kind of socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "live_harness.hpp"
#include "tessaline/platform/pipe.hpp"
#include "live_keys.hpp"
#include "live_messages.hpp"

using namespace std::chrono_literals;
using namespace tessaline;
using namespace tessaline::live_tests;

namespace {

// kRounds is the number of bring-ups in (1) and in (2). kRoundTrips is the least number of status
// or echo round trips in (3). kListeners is the number of extra clients taking events.
constexpr int kRounds = 8;
constexpr int kRoundTrips = 2000;
constexpr int kListeners = 8;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Sorts a copy, so the caller's order is kept. With an even count it takes the upper of the two
// middle values, e.g. 8 samples give the 5th smallest; an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Expects at least one value: the minimum and maximum are the first and last sorted entries, and
// the mean divides by the count.
void report(const char* what, const std::vector<double>& values, const char* unit) {
  auto sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
  std::printf("%-58s median %8.2f %s  mean %8.2f  min %8.2f  max %8.2f  (n=%zu)\n", what, median(values), unit, mean,
              sorted.front(), sorted.back(), sorted.size());
}

// The client's own half of the configuration, as the stand-in gives it to `wg setconf`.
std::string client_setconf(const std::string& server_addr) {
  // The endpoint is the server address at kPeerPort. All IPv4 traffic is allowed through the peer,
  // with a keepalive every 25 s.
  return std::string("[Interface]\nPrivateKey = ") + kClientPrivate + "\n\n[Peer]\nPublicKey = " + kServerPublic +
         "\nPresharedKey = " + kPreshared + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + server_addr + ":" +
         std::to_string(kPeerPort) + "\nPersistentKeepalive = 25\n";
}

// The output is a peer key, a tab and a Unix time, where 0 means no handshake yet. So the check
// needs a tab that is not followed by "0\n".
bool has_handshake(const std::string& interface) {
  const auto out = run("wg", {"show", interface, "latest-handshakes"}).out;
  const auto tab = out.find('\t');
  return tab != std::string::npos && out.compare(tab + 1, 2, "0\n") != 0 && out.size() > tab + 1;
}

// (1): every step the tunnel service's live stand-in takes, run here directly.
std::optional<double> raw_bring_up(const LiveNetwork& net) {
  const std::string interface = net.client_tunnel_if();
  const auto ip = standins::live::system_tool("ip");
  if (!ip) return std::nullopt;
  const auto start = Clock::now();
  // wireguard-go runs in the foreground (-f) inside the client namespace; its PID is killed
  // further down whatever the outcome.
  const auto started = standins::live::start_tool("ip", {"netns", "exec", net.client_ns(), "wireguard-go", "-f", interface});
  if (!started) return std::nullopt;
  // wg setconf talks to this socket, so the chain waits for it first.
  const fs::path socket = fs::path("/var/run/wireguard") / (interface + ".sock");
  // The && chain stops at the first failing step. The server's /32 route goes through tv<suffix>c
  // rather than the tunnel, and the two /1 routes together cover all IPv4 without replacing the
  // default route.
  bool ok = wait_for([&] { return fs::exists(socket); }, 10s) &&
            run("wg", {"setconf", interface, "/dev/stdin"}, client_setconf(net.server_addr())).ok() &&
            run("ip", {"-n", net.client_ns(), "address", "add", std::string(kClientTunnelAddress) + "/32", "dev", interface}).ok() &&
            run("ip", {"-n", net.client_ns(), "link", "set", "dev", interface, "mtu", "1420", "up"}).ok() &&
            run("ip", {"-n", net.client_ns(), "route", "add", net.server_addr() + "/32", "dev", "tv" + net.suffix() + "c"}).ok() &&
            run("ip", {"-n", net.client_ns(), "route", "add", "0.0.0.0/1", "dev", interface}).ok() &&
            run("ip", {"-n", net.client_ns(), "route", "add", "128.0.0.0/1", "dev", interface}).ok();
  std::optional<double> result;
  // The time runs from before the process start to the first handshake, so it includes every step
  // above.
  if (ok && wait_for([&] { return has_handshake(interface); }, 10s)) result = ms_since(start);
  ::kill(*started, SIGTERM);
  ::waitpid(*started, nullptr, 0);
  (void)run("ip", {"-n", net.client_ns(), "route", "del", net.server_addr() + "/32"});
  // The route to the server sits on another device and is deleted by hand. The wait for the link
  // to go lets the next round start with no interface.
  wait_for([&] { return !net.client_has_link(interface); }, 5s);
  return result;
}

// read_until stops at the first message in that state or after 20 s, and ends_in_state judges what
// was read.
bool wait_state(LineClient& client, protocol::TunnelState state) {
  const auto got = read_until(client, [&](const auto& m) { return is_state(m, state); }, 20000ms);
  return ends_in_state(got, state);
}

// Round trips of a status request, at least `count` and for at least 2 s; events that come
// between are read past.
std::vector<double> status_round_trips(LineClient& client, int count) {
  std::vector<double> us;
  const auto until = Clock::now() + 2s;
  // The loop runs while either bound is unmet, so a fast exchange does more than count round trips
  // to fill 2 s.
  for (int i = 0; i < count || Clock::now() < until; ++i) {
    const auto start = Clock::now();
    // Static so ids keep rising across both calls in (3). Starting at 1,000,000 keeps them apart
    // from main's ids, which count up from 1.
    static std::uint64_t next_id = 1'000'000;
    const std::uint64_t id = next_id++;
    client.send(id, protocol::request::Status{});
    // Events and other messages are read past. A 5 s read time-out also ends the wait, and the
    // sample is still recorded.
    while (auto m = client.read_message(5000ms)) {
      const auto* r = std::get_if<protocol::server::Response>(&*m);
      if (r && r->request_id == id) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

// Erases only the n bytes just echoed, so the start of a next line already in the buffer is kept.
// Any read or write error ends the coroutine.
asio::awaitable<void> echo_lines(platform::PipeStream stream) {
  std::string buffer;
  while (true) {
    auto [error, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    buffer.erase(0, n);
  }
}

asio::awaitable<void> echo_server(platform::PipeListener listener) {
  while (true) {
    // An empty accept result ends the server; each stream gets its own echo coroutine on its own
    // executor.
    auto stream = co_await listener.accept();
    if (!stream) co_return;
    asio::co_spawn(stream->get_executor(), echo_lines(std::move(*stream)), asio::detached);
  }
}

std::vector<double> line_round_trips(const std::string& address, int count) {
  std::vector<double> us;
  if (auto client = LineClient::connect(address, 5000ms)) {
    // A status request line of the same form the service receives, so the echoes carry lines of
    // like length.
    const std::string line = R"({"kind":"request","request_id":7,"request":{"op":"status"}})";
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      client->send_line(line);
      (void)client->read_line(5000ms);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  return us;
}

// An echo on the same socket kind and I/O machinery as the service's pipe (the platform's
// listener on an asio pool of one thread per processor), as the pipe benchmark measures it.
std::vector<double> pipe_echo_round_trips(const fs::path& path, int count) {
  asio::io_context io;
  auto listener = platform::PipeListener::create(io.get_executor(), path.string());
  if (!listener) return {};
  asio::co_spawn(io, echo_server(std::move(*listener)), asio::detached);
  std::vector<std::thread> threads;
  // One thread per processor, and at least one when hardware_concurrency reports 0. All of them
  // run io until io.stop().
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back([&] { io.run(); });
  auto us = line_round_trips(path.string(), count);
  io.stop();
  for (auto& t : threads) t.join();
  return us;
}

// A blocking echo thread on a socket path: the floor of any round trip on this kind of socket.
std::vector<double> echo_round_trips(const fs::path& path, int count) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listener, 1);
  // Accepts a single connection and echoes until recv returns 0 or an error; MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE.
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(fd);
  });
  auto us = line_round_trips(path.string(), count);
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  return us;
}

}  // namespace

int main() {
  // An empty reason means real tunnels can run here.
  if (const auto reason = live_unavailable_reason(); !reason.empty()) {
    std::fprintf(stderr, "real tunnels cannot run here: %s\n", reason.c_str());
    return 1;
  }
  LiveNetwork net("bench");
  // The peer stays up for every measurement; an empty result means it did not start.
  if (!net.ok() || net.start_peer(1, kPeerPort, std::string(kPeerTunnelAddress) + "/24", server_setconf()).empty()) {
    std::fprintf(stderr, "network: %s\n", net.error.c_str());
    return 1;
  }

  std::vector<double> raw;
  for (int i = 0; i < kRounds; ++i) {
    // Rounds that never reach a handshake are dropped, so n in the report can be below kRounds.
    if (const auto ms = raw_bring_up(net)) raw.push_back(*ms);
  }
  if (raw.empty()) {
    std::fprintf(stderr, "no raw bring-up reached a handshake\n");
    return 1;
  }

  // Traffic samples every 200 ms instead of 3 s, so the listeners of (3) get events all along.
  LiveTunneld tunneld(net, TESSALINE_TUNNELD, "TESSALINE_TIMINGS=stats_period=200\n");
  auto client = LineClient::connect(tunneld.pipe, 20000ms);
  if (!client) {
    std::fprintf(stderr, "tunneld did not answer\n");
    return 1;
  }
  std::vector<double> service;
  std::uint64_t id = 1;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    // Each request takes a fresh id; the time counts from sending the connect to reading the
    // Connected event.
    client->send(id++, protocol::request::Connect{{protocol::Flavor::Standard, "bench", client_conf(net.server_addr()), std::nullopt}});
    if (!wait_state(*client, protocol::TunnelState::Connected)) {
      std::fprintf(stderr, "no connected event in round %d\n%s\n", i, tunneld.services_output().c_str());
      return 1;
    }
    service.push_back(ms_since(start));
    if (i + 1 == kRounds) break;  // the last tunnel stays up for (3)
    client->send(id++, protocol::request::Disconnect{});
    if (!wait_state(*client, protocol::TunnelState::Disconnected)) return 1;
    // Waits for the interface to go, so the next connect starts without the previous tunnel's
    // link.
    wait_for([&] { return !net.client_has_link(net.client_tunnel_if()); }, 10s);
  }

  // (3): first alone, then while 8 more clients take every event and a ping flood crosses the tunnel.
  const auto idle = status_round_trips(*client, kRoundTrips);
  // Listeners that fail to connect are left out, so fewer than kListeners may take events.
  std::vector<LineClient> listeners;
  for (int i = 0; i < kListeners; ++i) {
    if (auto c = LineClient::connect(tunneld.pipe, 5000ms)) listeners.push_back(std::move(*c));
  }
  std::atomic<bool> done{false};
  std::atomic<long> events{0};
  // One thread reads each listener in turn with a 5 ms time-out, so every listener is read
  // throughout the measurement.
  std::thread drain([&] {
    while (!done) {
      for (auto& l : listeners) {
        if (l.read_line(5ms)) ++events;
      }
    }
  });
  // Pings every 2 ms to the peer's tunnel address, so the status round trips run while the tunnel
  // carries traffic.
  const auto flood =
      standins::live::start_tool("ip", {"netns", "exec", net.client_ns(), "ping", "-q", "-i", "0.002", kPeerTunnelAddress});
  std::this_thread::sleep_for(500ms);
  const auto status = status_round_trips(*client, kRoundTrips);
  const auto rx_tx = run("wg", {"show", net.client_tunnel_if(), "transfer"}).out;
  if (flood) {
    ::kill(*flood, SIGTERM);
    ::waitpid(*flood, nullptr, 0);
  }
  // done is checked only between sweeps, so the join can wait one sweep of 5 ms reads per
  // listener.
  done = true;
  drain.join();
  // Both echoes run once the tunnel measurements are over, each on its own socket file in the
  // network's folder.
  const auto echo = pipe_echo_round_trips(net.dir / "pipe-echo.sock", kRoundTrips);
  const auto floor = echo_round_trips(net.dir / "echo.sock", kRoundTrips);
  client->send(id++, protocol::request::Disconnect{});
  wait_state(*client, protocol::TunnelState::Disconnected);

  const auto version = run("wireguard-go", {"--version"}).out;
  std::printf("real tunnels between two network namespaces (%s)\n", version.substr(0, version.find('\n')).c_str());
  report("(1) raw bring-up to first handshake", raw, "ms");
  report("(2) tunnel service: connect request -> \"connected\"", service, "ms");
  // Compared against a budget of 600 ms: e.g. medians of 900 ms and 350 ms give 550 ms, which
  // counts as met.
  const double difference = median(service) - median(raw);
  std::printf("    difference of the medians: %.1f ms (target: at most one 500 ms poll + 100 ms = 600 ms) %s\n",
              difference, difference <= 600 ? "met" : "NOT met");
  report("(3) status round trip, 8 listeners, traffic on the tunnel", status, "us");
  report("    status round trip, no listeners, the tunnel idle", idle, "us");
  report("    bare echo, the service pipe's socket and I/O pool", echo, "us");
  report("    bare echo, one blocking thread (the socket's floor)", floor, "us");
  // The 1e-9 floor keeps a zero median, as from an empty echo list, from dividing by zero.
  const double ratio = median(status) / std::max(median(echo), 1e-9);
  std::printf("    ratio to the pipe echo: %.2fx (target: within 2x) %s; to the floor: %.2fx\n", ratio,
              ratio <= 2 ? "met" : "NOT met", median(status) / std::max(median(floor), 1e-9));
  // Prints the transfer line after its first tab, or only a newline if wg printed nothing.
  std::printf("    events to the listeners meanwhile: %ld; tunnel transfer (rx tx): %s", events.load(),
              rx_tx.empty() ? "\n" : rx_tx.substr(rx_tx.find('\t') + 1).c_str());
  return 0;
}
