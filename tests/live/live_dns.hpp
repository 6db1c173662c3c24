#pragma once
// A name server for the real-tunnel tests, in the server namespace: it answers one name with one
// IPv4 address (no IPv6 address, any other name unknown) and counts the queries it got from the
// client's own address, that is, in clear.
//
// Windows' tunnel resolves its endpoint again after the tunnel service has, and gets the answer
// from the system's DNS cache, which that look-up filled: under the kill switch's block it could
// not ask a server. The namespace has no such cache, so the server writes each answer it gives
// into the client namespace's hosts file, as the cache would keep it.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>

#include "live_leak.hpp"

namespace tessaline::live_tests {

class LiveNameServer {
 public:
  LiveNameServer(std::string server_ns, std::string listen, std::string name, std::string address,
                 std::string client_addr, std::string hosts_file)
      : name_(std::move(name)), address_(std::move(address)), client_addr_(std::move(client_addr)),
        hosts_file_(std::move(hosts_file)) {
    thread_ = std::thread([this, server_ns, listen] { serve(server_ns, listen); });
  }
  ~LiveNameServer() {
    stop_ = true;
    thread_.join();
  }
  LiveNameServer(const LiveNameServer&) = delete;
  LiveNameServer& operator=(const LiveNameServer&) = delete;

  bool ready() const { return ready_; }
  int queries_in_clear() const { return in_clear_; }

 private:
  // The query's name in dotted form and the end of its question; false for a malformed one.
  static bool read_question(const unsigned char* q, std::size_t size, std::string& name, std::size_t& end) {
    std::size_t at = 12;
    while (at < size && q[at] != 0) {
      const std::size_t length = q[at];
      if (length > 63 || at + 1 + length > size) return false;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
      at += 1 + length;
    }
    end = at + 5;  // the zero label, type and class
    return end <= size;
  }

  void serve(const std::string& ns, const std::string& listen) {
    if (!enter_namespace(ns)) return;
    const int fd = bound_udp_socket(listen, 53);
    if (fd < 0) return;
    ready_ = true;
    while (!stop_) {
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      std::string name;
      std::size_t end = 0;
      if (got <= 0 || !read_question(query, static_cast<std::size_t>(got), name, end)) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (text == client_addr_) ++in_clear_;
      const unsigned type = query[end - 4] << 8 | query[end - 3];
      const bool known = name == name_;
      const bool answer = known && type == 1;
      std::string reply(reinterpret_cast<const char*>(query), end);
      reply[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // a response, authoritative, RD as asked
      reply[3] = static_cast<char>(known ? 0x00 : 0x03);        // no error, or no such name
      reply[6] = 0;
      reply[7] = answer ? 1 : 0;
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      if (answer) {
        in_addr a{};
        ::inet_pton(AF_INET, address_.c_str(), &a);
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        reply.append(reinterpret_cast<const char*>(&a), 4);
        std::ofstream(hosts_file_, std::ios::app) << address_ << " " << name_ << "\n";
      }
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    ::close(fd);
  }

  std::string name_, address_, client_addr_, hosts_file_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int> in_clear_{0};
  std::thread thread_;
};

}  // namespace tessaline::live_tests
