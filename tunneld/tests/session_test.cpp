#include "session_fixture.hpp"

#include <algorithm>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine_test_support.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::tunneld::pipe {
namespace {

using testing_support::read_lines;
using testing_support::SessionTest;

constexpr const char* kHello = R"({"kind":"request","request_id":1,"request":{"op":"hello"}})";
constexpr const char* kStatus = R"({"kind":"request","request_id":2,"request":{"op":"status"}})";
constexpr const char* kHelloAnswer = R"({"kind":"response","request_id":1,"response":{"op":"hello","version":"0.2.45"}})";
constexpr const char* kStatusAnswer =
    R"({"kind":"response","request_id":2,"response":{"op":"status","state":"disconnected","active":null,)"
    R"("since_unix":null,"last_handshake_unix":null}})";

TEST_F(SessionTest, ProbeThatOpensAndClosesEndsQuietly) {
  {
    auto client = start_session();
    client.close();
  }
  ASSERT_TRUE(run_until([&] { return sessions_ended_ == 1; }));
  EXPECT_EQ(log(), (std::vector<std::string>{"DEBUG tessaline_tunneld::pipe: client connection closed\n"}));
}

// What a Windows pipe reports when its client has closed its end (a probe of the pipe).
TEST_F(SessionTest, AClientThatClosedAWindowsPipeEndsQuietly) {
  struct ClosedPipe final : ByteStream {
    asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(asio::mutable_buffer) override {
      co_return std::pair{asio::error_code(asio::error::broken_pipe), std::size_t{0}};
    }
    asio::awaitable<asio::error_code> write_all(asio::const_buffer) override { co_return asio::error::broken_pipe; }
    void stop_reading() override {}
    void drop() override {}
  };
  asio::co_spawn(asio::make_strand(io_), run_client(std::make_shared<ClosedPipe>(), engine_),
                 [this](std::exception_ptr) { ++sessions_ended_; });
  ASSERT_TRUE(run_until([&] { return sessions_ended_ == 1; }));
  EXPECT_EQ(log(), (std::vector<std::string>{"DEBUG tessaline_tunneld::pipe: client connection closed\n"}));
}

TEST_F(SessionTest, MalformedLineBetweenTwoRequestsIsLoggedWithoutItsTextAndGetsNoAnswer) {
  auto client = start_session();
  const std::string malformed =
      R"({"kind":"request","request_id":9,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
      R"("flavor":"Standard","name":"a","conf":"PrivateKey = c2VjcmV0"}}})";
  std::string input = std::string(kHello) + "\n" + malformed + "\r\n\r\n\r\n" + kStatus + "\n";
  asio::write(client, asio::buffer(input));
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 2, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer, kStatusAnswer}));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            "WARN tessaline_tunneld::pipe: malformed ClientMessage error=unknown variant, expected "
            "`standard` or `amnezia` length=" + std::to_string(malformed.size()) + "\n");
}

// The last line may lack its line feed: it is handled, and the end of the stream ends the session.
// The pause lets the session wait in a read before the end comes.
TEST_F(SessionTest, ALineCutOffByTheEndOfTheStreamIsHandledAndTheSessionEnds) {
  auto client = start_session();
  asio::write(client, asio::buffer(std::string(kHello) + "\n{"));
  run_until([] { return false; }, std::chrono::milliseconds(100));
  client.shutdown(asio::socket_base::shutdown_send);
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 2, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done && sessions_ended_ == 1; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer}));
  EXPECT_EQ(log().back(), "DEBUG tessaline_tunneld::pipe: client connection closed\n");

  auto whole = start_session();
  asio::write(whole, asio::buffer(std::string(kStatus)));
  run_until([] { return false; }, std::chrono::milliseconds(100));
  whole.shutdown(asio::socket_base::shutdown_send);
  lines.clear();
  done = false;
  asio::co_spawn(io_, read_lines(whole, 1, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done && sessions_ended_ == 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kStatusAnswer}));
}

// A client that leaves without reading its answers resets the connection: that is its end, not a fault.
TEST_F(SessionTest, AClientLeavingWithUnreadAnswersIsAnOrdinaryEnd) {
  {
    auto leaving = start_session();
    asio::write(leaving, asio::buffer(std::string(kStatus) + "\n"));
    run_until([] { return false; }, std::chrono::milliseconds(100));  // the answer waits unread
    asio::write(leaving, asio::buffer(std::string(kStatus) + "\n"));
    leaving.close();
  }
  ASSERT_TRUE(run_until([&] { return sessions_ended_ == 1; }));
  EXPECT_EQ(log().back(), "DEBUG tessaline_tunneld::pipe: client connection closed\n");
}

TEST_F(SessionTest, BytesThatAreNotUtf8EndTheSessionAfterEarlierAnswersAreWritten) {
  auto client = start_session();
  std::string input = std::string(kHello) + "\n" + kStatus + "\n" + "{\"x\":\"\xff\"}\n" + kHello + "\n";
  asio::write(client, asio::buffer(input));
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 3, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done && sessions_ended_ == 1; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer, kStatusAnswer}));  // then the end of the stream
  EXPECT_EQ(log().back(),
            "WARN tessaline_tunneld::pipe: client connection closed with error error=stream did not contain valid "
            "UTF-8\n");
}

TEST_F(SessionTest, OverlongLineEndsTheSessionWithAWarning) {
  auto client = start_session(SessionLimits{100, 32});
  std::string input = std::string(kHello) + "\n" + std::string(101, ' ') + "\n";
  asio::write(client, asio::buffer(input));
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 2, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done && sessions_ended_ == 1; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer}));
  EXPECT_EQ(log().back(),
            "WARN tessaline_tunneld::pipe: client connection closed with error error=request line longer than 100 "
            "bytes\n");
}

TEST_F(SessionTest, LineAtTheCapIsRead) {
  auto client = start_session(SessionLimits{std::strlen(kHello), 32});
  asio::write(client, asio::buffer(std::string(kHello) + "\n"));
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 1, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer}));
}

TEST_F(SessionTest, ClientThatStopsReadingLaterGetsEverythingInOrderAndALagWarning) {
  auto client = start_session({}, 4096);
  run_until([] { return false; }, std::chrono::milliseconds(50));  // subscribed
  // Many more events than the socket buffers, the 32-message queue and the 64-event broadcast hold.
  constexpr std::uint64_t kEvents = 3000;
  for (std::uint64_t i = 1; i <= kEvents; ++i) {
    engine_.events().send(protocol::event::Stats{i, 0, std::nullopt});
    if (i % 50 == 0) io_.poll();
  }
  run_until([] { return false; }, std::chrono::milliseconds(200));
  asio::write(client, asio::buffer(std::string(kStatus) + "\n"));

  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, kEvents + 1, lines, done), asio::detached);
  run_until([&] { return !lines.empty() && lines.back().find("\"response\"") != std::string::npos; });

  std::uint64_t last = 0, received = 0;
  for (const auto& line : lines) {
    auto message = protocol::parse_server_message(line);
    ASSERT_TRUE(message.has_value()) << line;
    if (auto* event = std::get_if<protocol::server::Event>(&*message)) {
      auto rx = std::get<protocol::event::Stats>(event->event).rx_bytes;
      EXPECT_GT(rx, last);
      last = rx;
      ++received;
    }
  }
  EXPECT_EQ(last, kEvents);  // the newest event arrived
  EXPECT_EQ(lines.back(), kStatusAnswer);
  std::uint64_t skipped = 0;
  for (const auto& entry : log()) {
    auto at = entry.find("event subscriber lagged skipped=");
    if (at != std::string::npos) skipped += std::stoull(entry.substr(at + 32));
  }
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(received + skipped, kEvents);
}

// A client that reads nothing would otherwise keep its connection, and its place, for good.
TEST_F(SessionTest, AClientThatReadsNothingIsDroppedOnceItsWriterHasWaitedTheLimit) {
  auto client = start_session({.write_stall_limit = std::chrono::milliseconds(300)}, 4096);
  // Events flow all the time, as while a tunnel is connected.
  std::uint64_t sent = 0;
  const auto send_events = [&] {
    for (int i = 0; i < 20; ++i) engine_.events().send(protocol::event::Stats{++sent, 0, std::nullopt});
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] {
    send_events();
    return sessions_ended_ == 1;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(connections_open_at_session_end_, 0);
  const auto entries = log();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      "WARN tessaline_tunneld::pipe: client does not read; connection dropped waited_ms=300\n"),
            entries.end());
  EXPECT_EQ(entries.back(), "DEBUG tessaline_tunneld::pipe: client connection closed\n");
  // What was written before is still there to read; then the connection ends.
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 1000000, lines, done), asio::detached);
  EXPECT_TRUE(run_until([&] { return done; }));
}

// A client whose writes never complete (it reads nothing) and whose one line, sent when told, is
// not UTF-8.
class StalledClient final : public ByteStream {
 public:
  explicit StalledClient(asio::io_context& io)
      : line_sent_(io, asio::steady_timer::time_point::max()), dropped_(io, asio::steady_timer::time_point::max()) {}
  void send_line() { line_sent_.cancel(); }
  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    if (line_given_) co_return std::pair{asio::error_code(asio::error::eof), std::size_t{0}};
    co_await line_sent_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    line_given_ = true;
    const std::string line = "{\"x\":\"\xff\"}\n";
    co_return std::pair{asio::error_code(), asio::buffer_copy(buffer, asio::buffer(line))};
  }
  asio::awaitable<asio::error_code> write_all(asio::const_buffer) override {
    co_await dropped_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return asio::error::connection_aborted;
  }
  void stop_reading() override {}
  void drop() override { dropped_.cancel(); }

 private:
  asio::steady_timer line_sent_;
  asio::steady_timer dropped_;
  bool line_given_ = false;
};

// A failed read ends the reader at once; the writer may still hold the connection, blocked on a
// client that does not read. The session (and the client's place) lasts until it lets go.
TEST_F(SessionTest, AFailedReadEndsTheSessionOnlyOnceItsConnectionIsLetGo) {
  auto client = std::make_shared<StalledClient>(io_);
  std::weak_ptr<ByteStream> used = client;
  bool open_at_end = false;
  const auto strand = asio::make_strand(io_);
  asio::co_spawn(strand, run_client(client, engine_, {.write_stall_limit = std::chrono::milliseconds(300)}),
                 [&](std::exception_ptr) {
                   ++sessions_ended_;
                   open_at_end = !used.expired();
                 });
  // The writer takes an event and waits on the client for good.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return engine_.events().send(protocol::event::Stats{1, 0, std::nullopt}) > 0; }));
  run_until([] { return false; }, std::chrono::milliseconds(50));
  asio::post(strand, [client] { client->send_line(); });
  client.reset();
  ASSERT_TRUE(run_until([&] { return sessions_ended_ == 1; }));
  EXPECT_FALSE(open_at_end);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  const auto entries = log();
  ASSERT_GE(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[entries.size() - 2],
            "WARN tessaline_tunneld::pipe: client does not read; connection dropped waited_ms=300\n");
  EXPECT_EQ(entries.back(),
            "WARN tessaline_tunneld::pipe: client connection closed with error error=stream did not contain valid "
            "UTF-8\n");
}

TEST_F(SessionTest, ClientLeavingMidWriteEndsOnlyItsOwnSession) {
  {
    auto leaving = start_session({}, 4096);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += std::string(kStatus) + "\n";
    asio::write(leaving, asio::buffer(many));
    run_until([] { return false; }, std::chrono::milliseconds(100));
    leaving.close();
  }
  ASSERT_TRUE(run_until([&] { return sessions_ended_ == 1; }));

  auto staying = start_session();
  asio::write(staying, asio::buffer(std::string(kHello) + "\n"));
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(staying, 1, lines, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(lines, (std::vector<std::string>{kHelloAnswer}));
}

TEST_F(SessionTest, StatusChangesReachEveryClientAsStateEvents) {
  auto first = start_session();
  auto second = start_session();
  run_until([] { return false; }, std::chrono::milliseconds(50));  // both subscribed
  engine_.set_status(protocol::StatusSnapshot{protocol::TunnelState::Connecting, "tokyo", 5, std::nullopt});
  const std::string expected =
      R"({"kind":"event","event":{"event":"state_changed","state":"connecting","active":"tokyo","since_unix":5,)"
      R"("last_handshake_unix":null}})";
  for (auto* client : {&first, &second}) {
    std::vector<std::string> lines;
    bool done = false;
    asio::co_spawn(io_, read_lines(*client, 1, lines, done), asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(lines, (std::vector<std::string>{expected}));
  }
}

// Requests sent one after another on one connection are answered side by side: a connect held
// by its outside tools does not add its wait to the next request's. They still take effect in the
// order sent.
TEST_F(SessionTest, RequestsSentTogetherAreEachAnsweredWithinTheConnectsLimit) {
  using namespace std::chrono_literals;
  auto ops = std::make_shared<engine_testing::RecordingOps>();
  auto timings = engine_testing::fast_timings();
  timings.connect_answer_limit = 2000ms;
  engine_ = Engine::create(io_.get_executor(), ops, timings);
  const auto connect = [](std::uint64_t id, const char* name) {
    return protocol::format_client_message(
               {id, protocol::request::Connect{{protocol::Flavor::Standard, name, "[Interface]\n", std::nullopt}}}) +
           "\n";
  };
  auto client = start_session();
  std::vector<std::string> lines;
  bool done = false;
  asio::co_spawn(io_, read_lines(client, 1000, lines, done), asio::detached);
  const auto answers = [&] {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.starts_with(R"({"kind":"response")")) found.push_back(line);
    }
    return found;
  };
  asio::write(client, asio::buffer(connect(1, "a")));
  ASSERT_TRUE(run_until([&] { return answers().size() == 1; }));

  ops->uninstall_delay = 6000ms;  // replacing "a" hangs
  const std::string together =
      connect(2, "b") + connect(3, "c") + protocol::format_client_message({4, protocol::request::Disconnect{}}) + "\n";
  const auto sent = std::chrono::steady_clock::now();
  asio::write(client, asio::buffer(together));
  ASSERT_TRUE(run_until([&] { return answers().size() == 4; }));
  // One after another they would take two limits; side by side, one.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3200ms);
  for (const auto& line : answers()) EXPECT_NE(line.find(R"("op":"ok")"), std::string::npos) << line;

  // The disconnect came last: once the hung removal ends, nothing of "b" or "c" is installed.
  ASSERT_TRUE(run_until([&] { return engine_.status().state == protocol::TunnelState::Disconnected; }, 20s));
  EXPECT_TRUE(ops->calls_starting("install b").empty());
  EXPECT_TRUE(ops->calls_starting("install c").empty());
}

}  // namespace
}  // namespace tessaline::tunneld::pipe
