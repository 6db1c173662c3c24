#pragma once
// Leak probes on real tunnels: a UDP sender inside the client namespace and a listener outside
// the tunnel, in the server namespace, that tells the probes that came in clear (sent from the
// client's own address) from those that came through the tunnel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::live_tests {

// Moves the calling thread into the named network namespace.
inline bool enter_namespace(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// A UDP socket bound to the address and port whose reads give up after 100 ms, so a loop that
// reads can see its stop flag; -1 when it cannot be bound.
inline int bound_udp_socket(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  timeval wait{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LeakProbes {
 public:
  // Probes go to `target`:`port` (an address of the server namespace) from the client namespace.
  LeakProbes(std::string client_ns, std::string server_ns, std::string target, std::string client_addr, int port)
      : client_addr_(std::move(client_addr)) {
    listener_ = std::thread([this, server_ns, target, port] { listen(server_ns, target, port); });
    sender_ = std::thread([this, client_ns, target, port] { send(client_ns, target, port); });
  }
  ~LeakProbes() {
    stop_ = true;
    sender_.join();
    listener_.join();
  }
  LeakProbes(const LeakProbes&) = delete;
  LeakProbes& operator=(const LeakProbes&) = delete;

  int in_clear() const { return clear_; }
  int through_tunnel() const { return tunnelled_; }
  int sent() const { return sent_; }  // probes tried
  bool ready() const { return ready_; }
  // When the newest probe that arrived in clear was sent; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_clear_sent() const {
    std::lock_guard lock(mutex_);
    if (clear_sent_.empty()) return std::nullopt;
    const auto newest = *std::max_element(clear_sent_.begin(), clear_sent_.end());
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(newest));
  }
  // Probes that arrived in clear and were sent at or after the moment (each carries its send time,
  // so a listener that ran late does not move a probe to a later moment).
  int in_clear_sent_since(std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(clear_sent_.begin(), clear_sent_.end(), [&](std::int64_t sent) {
      return sent >= since.time_since_epoch().count();
    }));
  }

 private:
  void listen(const std::string& ns, const std::string& target, int port) {
    if (!enter_namespace(ns)) return;
    const int fd = bound_udp_socket(target, port);
    if (fd < 0) return;
    ready_ = true;
    while (!stop_) {
      char buffer[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (text == client_addr_) {
        std::lock_guard lock(mutex_);
        clear_sent_.push_back(std::atoll(std::string(buffer, buffer + std::min<ssize_t>(got, sizeof buffer)).c_str() + 5));
      }
      (text == client_addr_ ? clear_ : tunnelled_)++;
    }
    ::close(fd);
  }
  void send(const std::string& ns, const std::string& target, int port) {
    if (!enter_namespace(ns)) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    while (!stop_) {
      // A send the firewall refuses still counts: it is a probe that did not leave.
      const std::string probe = "probe" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
      (void)::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  }

  std::string client_addr_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int> clear_{0}, tunnelled_{0}, sent_{0};
  mutable std::mutex mutex_;
  std::vector<std::int64_t> clear_sent_;  // steady-clock send times of the probes in clear
  std::thread listener_, sender_;
};

}  // namespace tessaline::live_tests
