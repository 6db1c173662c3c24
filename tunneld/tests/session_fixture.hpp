#pragma once
// Sessions over a loopback TCP connection (available on every platform), with captured log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "engine/engine.hpp"
#include "log/log.hpp"
#include "pipe/session.hpp"

namespace tessaline::tunneld::pipe::testing_support {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Subscriber subscriber;
    subscriber.filter = *logging::Filter::parse("trace");
    subscriber.to_stderr = false;
    subscriber.capture = [this](const std::string& line) {
      std::lock_guard lock(log_lock_);
      log_.push_back(line.substr(line.find_first_not_of(' ', line.find(' '))));  // without the time
    };
    logging::install(std::move(subscriber));
  }
  void TearDown() override {
    logging::Subscriber quiet;
    quiet.to_stderr = false;
    logging::install(std::move(quiet));
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_lock_);
    return log_;
  }

  // A connected pair; the server end runs a session with its closing log line.
  asio::ip::tcp::socket start_session(SessionLimits limits = {}, int buffer_bytes = 0) {
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(io_), server(io_);
    if (buffer_bytes > 0) {
      client.open(asio::ip::tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(buffer_bytes));
    }
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    if (buffer_bytes > 0) server.set_option(asio::socket_base::send_buffer_size(buffer_bytes));
    auto stream = std::make_shared<AsioByteStream<asio::ip::tcp::socket>>(std::move(server));
    std::weak_ptr<ByteStream> used = stream;
    asio::co_spawn(asio::make_strand(io_), run_client(stream, engine_, limits), [this, used](std::exception_ptr) {
      ++sessions_ended_;
      if (!used.expired()) ++connections_open_at_session_end_;
    });
    return client;
  }

  // Runs the loop until the condition holds (or a time limit passes).
  template <class F>
  bool run_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(5));
      if (io_.stopped()) io_.restart();
    }
    return true;
  }

  asio::io_context io_;
  Engine engine_ = Engine::create(io_.get_executor());
  int sessions_ended_ = 0;
  // Sessions that ended while something still held their connection open.
  int connections_open_at_session_end_ = 0;

 private:
  std::mutex log_lock_;
  std::vector<std::string> log_;
};

// Reads lines from the client socket until `count` lines or the end of the stream.
inline asio::awaitable<void> read_lines(asio::ip::tcp::socket& socket, std::size_t count, std::vector<std::string>& lines,
                                        bool& done) {
  std::string buffer;
  while (lines.size() < count) {
    auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (error) break;
    lines.push_back(buffer.substr(0, n - 1));
    buffer.erase(0, n);
  }
  done = true;
}

}  // namespace tessaline::tunneld::pipe::testing_support
