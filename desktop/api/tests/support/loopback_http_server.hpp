/*
 * Runs a small HTTP/1.1 server on a free loopback port, with its own thread running an asio
 * io_context. Tests script a Reply per path through reply(). Each accepted connection gets a
 * coroutine that reads one request head and its Content-Length body, records it as Seen, and
 * writes the scripted bytes. The mutex guards the scripted replies, the recorded requests and the
 * connection count, which the test thread and the server thread share.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the transport tests, the same on Linux and under Wine:
// it records every request and answers each path with scripted raw bytes, at once or trickled.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    std::string raw;    // written as it is
    bool hold = false;  // keep the connection open afterwards, sending nothing more
    // Then written one byte at a time, `pace` apart.
    std::string trickled;
    std::chrono::milliseconds pace{100};
    bool keep_alive = false;  // read the next request on the same connection afterwards
    // serve polls this every 5 ms against the requests recorded for the path, its own included, so
    // gather 2 holds the first request until a second one for that path has arrived.
    std::size_t gather = 0;   // held until this many requests for the path have come in all
  };
  struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // A complete reply that closes the connection.
  static Reply answer(int status, std::string body, std::string extra_headers = {}) {
    Reply reply;
    // Content-Length counts the body's bytes, e.g. "[]" gives 2; extra_headers goes before the
    // blank line, so each of its lines must end in \r\n.
    reply.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    return reply;
  }
  // `raw`, then nothing more while the connection stays open.
  static Reply held(std::string raw = {}) {
    Reply reply;
    reply.raw = std::move(raw);
    reply.hold = true;
    return reply;
  }
  // `raw` at once, then `trickled` a byte at a time.
  static Reply trickle(std::string raw, std::string trickled) {
    Reply reply;
    reply.raw = std::move(raw);
    reply.trickled = std::move(trickled);
    return reply;
  }
  // A complete reply that keeps the connection for the next request.
  static Reply answer_kept(int status, std::string body) {
    Reply reply;
    // Without Connection: close the client may reuse the socket, and serve loops to read the next
    // request on it.
    reply.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    reply.keep_alive = true;
    return reply;
  }

  // Port 0 lets the system pick a free port, read back by port(). The accept loop is spawned
  // before the thread starts, so run() has work and does not return at once.
  LoopbackHttpServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() ends run() even while held connections wait on their endless timers; the join must
  // finish before io_ and the other members are destroyed.
  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // serve copies the reply under the lock, so a new script only affects requests read after this
  // call.
  void reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Returns a copy, so the caller can read it while the server thread keeps appending.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many connections were accepted.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      asio::streambuf buffer;
      for (;;) {
        // read_until may read past the blank line; head_size ends just after "\r\n\r\n", and the
        // extra bytes already read become the start of the body.
        const std::size_t head_size = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        buffer.consume(buffer.size());
        Seen seen = parse_head(data.substr(0, head_size));
        seen.body = data.substr(head_size);
        // Without a Content-Length the body is taken as empty, and strtoul gives 0 for a value it
        // cannot parse.
        const auto length = seen.headers.contains("content-length")
                                ? std::strtoul(seen.headers["content-length"].c_str(), nullptr, 10)
                                : 0ul;
        // Reads exactly the remainder: Content-Length 18 with 10 bytes already buffered reads 8
        // more.
        if (seen.body.size() < length) {
          std::string rest(length - seen.body.size(), '\0');
          co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
          seen.body += rest;
        }
        Reply reply = answer(404, "");
        // The query is dropped for matching, so "/moved/here?x=1" uses the script for
        // "/moved/here".
        const std::string path = seen.target.substr(0, seen.target.find('?'));
        {
          std::lock_guard lock(mutex_);
          if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
          // Recorded before the gather wait, so the request counts toward its own gather.
          seen_.push_back(std::move(seen));
        }
        asio::steady_timer pause(io_);
        while (reply.gather > requests_for(path)) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer(reply.raw), asio::use_awaitable);
        for (const char byte : reply.trickled) {
          pause.expires_after(reply.pace);
          co_await pause.async_wait(asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
        }
        if (reply.hold) {
          // A timer at the largest duration never fires, so the connection stays open until the
          // destructor stops io_.
          asio::steady_timer forever(io_, asio::steady_timer::duration::max());
          co_await forever.async_wait(asio::use_awaitable);
        }
        if (!reply.keep_alive) break;
      }
      // Ends the sending side, so the client sees the end of a Connection: close reply.
      socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    } catch (const std::exception&) {
      // The client went away; nothing to record.
    }
  }

  std::size_t requests_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& seen : seen_) count += seen.target.substr(0, seen.target.find('?')) == path ? 1 : 0;
    return count;
  }

  static Seen parse_head(const std::string& head) {
    Seen seen;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto space = request_line.find(' ');
    seen.method = request_line.substr(0, space);
    // The target lies between the first and the last space: "GET /x?y HTTP/1.1" gives "/x?y".
    seen.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
    // The empty line at the end of the head has no colon and is skipped. A repeated header name
    // keeps its last value, and only leading spaces are stripped from values.
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.headers[name] = value;
    }
    return seen;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  // Counted when a connection is accepted, before any request on it is read.
  std::size_t connections_ = 0;
};

}  // namespace tessaline::testing
