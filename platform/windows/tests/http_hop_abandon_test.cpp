// Hops their caller gave up on, against a server that trickles its reply head a byte at a time:
// each must end within its limit, with its thread and its connection, or a hostile or stalled
// server piles up threads, sockets and request bodies for good.
// Room for every client of the test in one select.
#define FD_SETSIZE 256
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <tlhelp32.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../http_hop_shared.hpp"
#include "tessaline/platform/http_hop.hpp"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

// One thread: accepts, sends each client a head one byte per period (or, stalling, nothing at
// all), and counts the clients that closed their end.
class TricklingServer {
 public:
  explicit TricklingServer(bool stall = false) : stall_(stall) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, SOMAXCONN);
    int size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
    for (auto& client : clients_) ::closesocket(client.socket);
    ::closesocket(listener_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int closed_by_client() const { return closed_; }

 private:
  struct Client {
    SOCKET socket;
    std::size_t sent = 0;
    bool open = true;
  };

  void serve() {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100000, 'a');
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      for (auto& client : clients_)
        if (client.open && readable.fd_count < FD_SETSIZE) FD_SET(client.socket, &readable);
      timeval wait{0, 10000};
      if (::select(0, &readable, nullptr, nullptr, &wait) > 0) {
        if (FD_ISSET(listener_, &readable)) {
          const SOCKET accepted = ::accept(listener_, nullptr, nullptr);
          if (accepted != INVALID_SOCKET) {
            clients_.push_back({accepted});
            ++accepted_;
          }
        }
        for (auto& client : clients_) {
          if (!client.open || !FD_ISSET(client.socket, &readable)) continue;
          char buffer[4096];
          const int got = ::recv(client.socket, buffer, sizeof buffer, 0);  // the request, or the end
          if (got <= 0) {
            client.open = false;
            ++closed_;
          }
        }
      }
      if (stall_ || std::chrono::steady_clock::now() < next_byte) continue;
      next_byte += 50ms;
      for (auto& client : clients_) {
        if (!client.open || client.sent >= head.size()) continue;
        if (::send(client.socket, head.data() + client.sent, 1, 0) == 1) ++client.sent;
      }
    }
  }

  bool stall_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Client> clients_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
};

int thread_count() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  ::CloseHandle(snapshot);
  return count;
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct IgnoringReader : HttpHopReader {
  bool on_head(const HttpHead&) override { return true; }
  bool on_body(std::string_view) override { return true; }
};

TEST(HttpHopAbandoned, TrickledRequestsEndWithTheirThreadsAndConnections) {
  TricklingServer server;
  auto session = HttpSession::create(HttpSettings{"TessalineVPN/0.2.45 (Windows)", {}, 32});
  ASSERT_TRUE(session) << session.error().message;
  const int threads_at_start = thread_count();

  constexpr int kCallers = 10;
  constexpr int kHopsEach = 10;
  std::atomic<int> timed_out{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      for (int hop = 0; hop < kHopsEach; ++hop) {
        HttpHopRequest request;
        request.post = true;
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/login";
        request.body = R"({"password":"hunter2"})";
        request.timeout = 300ms;
        request.connect_timeout = 300ms;
        IgnoringReader reader;
        const auto failure = (*session)->exchange(request, reader);
        if (failure && failure->kind == HttpHopFailure::Kind::Timeout) ++timed_out;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(timed_out, kCallers * kHopsEach);

  // Each hop's limit is 300 ms; the stack's own pool threads may take a few seconds to go.
  EXPECT_GT(server.accepted(), 0);
  EXPECT_TRUE(wait_for([&] { return server.closed_by_client() == server.accepted(); }, 10s))
      << server.closed_by_client() << " of " << server.accepted() << " connections closed";
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threads_at_start + 4; }, 15s))
      << "threads: " << threads_at_start << " at the start, " << thread_count() << " now";
}

// A caller that gives up on a hop wipes the request body (a login's holds the password) at once:
// the hop's thread may stay in a call the stack cannot cancel, holding the body, for a long time.
TEST(HttpHopAbandoned, TheBodyIsWipedWhenTheCallerGivesUp) {
  for (const bool in_call : {false, true}) {
    win::HopShared shared;
    shared.body.text = R"({"login":"user@example.com","password":"hunter2"})";
    shared.in_call = in_call;
    shared.closed = true;  // no request handle to close here
    const char* bytes = shared.body.text.data();
    const std::size_t size = shared.body.text.size();
    shared.abandon();
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [](char c) { return c == 0; })) << "in a call: " << in_call;
  }
}

// A server that takes the connection and never answers the TLS handshake: the connect limit
// passes, which is a time-out, never a connect failure that the stack reports at the same moment.
TEST(HttpHopStalled, AStalledTlsHandshakeIsATimeOut) {
  TricklingServer server(true);
  auto session = HttpSession::create(HttpSettings{"TessalineVPN/0.2.45 (Windows)", {}, 32});
  ASSERT_TRUE(session) << session.error().message;
  std::atomic<int> timed_out{0};
  std::vector<std::string> others;
  std::mutex others_mutex;
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      for (int hop = 0; hop < 4; ++hop) {
        HttpHopRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        request.connect_timeout = 300ms;
        request.timeout = 5s;
        IgnoringReader reader;
        const auto failure = (*session)->exchange(request, reader);
        if (failure && failure->kind == HttpHopFailure::Kind::Timeout) {
          ++timed_out;
        } else {
          std::lock_guard lock(others_mutex);
          others.push_back(failure ? failure->message : "no failure");
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(timed_out, 20) << (others.empty() ? "" : others.front());
}

}  // namespace
}  // namespace tessaline::platform
