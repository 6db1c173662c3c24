#pragma once
// A scriptable stand-in for the tunnel service on a private abstract socket address.
// It accepts one client at a time (or, when asked, serves each on a thread of its own), records
// every line it receives and answers through a script that the test sets.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::desktop::testing {

// "@name" for TESSALINE_PIPE, unique per process and call.
inline std::string private_pipe_address() {
  static std::atomic<int> counter{0};
  return "@tessaline-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline sockaddr_un abstract_address(const std::string& address, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = address.substr(1);  // without '@'
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

class FakeService {
 public:
  // Given one received line (without its line feed), the lines to send back (each with its feed).
  using Script = std::function<std::vector<std::string>(const std::string& line)>;

  explicit FakeService(std::string address) : address_(std::move(address)) {}
  ~FakeService() { stop(); }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Serves each connection on a thread of its own, as the real service does, instead of one at a
  // time: for tests where a client that keeps its connection open must not hold up another.
  void serve_clients_at_once() { at_once_ = true; }

  bool listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    auto addr = abstract_address(address_, length);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // Stops listening and closes the current client.
  void stop() {
    if (!running_.exchange(false)) return;
    ::shutdown(listener_, SHUT_RDWR);
    close_client();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> readers;
    std::vector<int> open;
    {
      std::lock_guard lock(mutex_);
      readers.swap(readers_);
      open.swap(open_);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      client_ = -1;
    }
    for (auto& reader : readers) reader.join();
    for (int fd : open) ::close(fd);
    ::close(listener_);
    listener_ = -1;
  }

  // Ends the current client's connection (the client sees end of stream).
  void close_client() {
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }

  // Sends raw bytes to the current client; false without one.
  bool send(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (client_ < 0) return false;
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  std::vector<std::chrono::steady_clock::time_point> connection_times() {
    std::lock_guard lock(mutex_);
    return connection_times_;
  }

  // Waits until `count` lines have arrived. The limit only bounds a failing test.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  bool wait_for_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
  }

 private:
  void serve() {
    while (running_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (!running_) return;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        client_ = fd;
        // A stop between the accept and here found no client to end: end it now, or the read
        // below would hold stop()'s join for good.
        if (!running_) ::shutdown(fd, SHUT_RDWR);
        ++connections_;
        connection_times_.push_back(std::chrono::steady_clock::now());
        if (at_once_) {
          open_.push_back(fd);
          readers_.emplace_back([this, fd] { read_client(fd); });
        }
      }
      changed_.notify_all();
      if (at_once_) continue;  // closed by stop()
      read_client(fd);
      {
        std::lock_guard lock(mutex_);
        client_ = -1;
      }
      ::close(fd);
    }
  }

  void read_client(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        Script script;
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
          script = script_;
        }
        changed_.notify_all();
        if (!script) continue;
        for (const auto& out : script(line)) {
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  const std::string address_;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  int client_ = -1;
  bool at_once_ = false;
  std::vector<std::thread> readers_;  // with at_once_: one per connection, and their sockets
  std::vector<int> open_;
  int connections_ = 0;
  std::vector<std::chrono::steady_clock::time_point> connection_times_;
  std::vector<std::string> lines_;
};

// Reads "request_id" out of a request line the client wrote (its fixed form puts it second).
inline std::uint64_t request_id_of(const std::string& line) {
  auto at = line.find("\"request_id\":");
  if (at == std::string::npos) return 0;
  return std::stoull(line.substr(at + 13));
}

// The op of a request line the client wrote.
inline std::string op_of(const std::string& line) {
  auto at = line.find("\"op\":\"");
  if (at == std::string::npos) return {};
  auto start = at + 6;
  return line.substr(start, line.find('"', start) - start);
}

}  // namespace tessaline::desktop::testing
