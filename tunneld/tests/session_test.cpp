#include "session_fixture.hpp"

#include <gmock/gmock.h>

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

using namespace std::chrono_literals;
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
  // A busy machine can hold this client's reading back past the usual write stall limit, which
  // would drop it: that limit has its own test.
  auto client = start_session({.write_stall_limit = std::chrono::minutes(5)}, 4096);
  // Events sent before the session subscribes reach nobody: wait for it, however busy the machine.
  ASSERT_TRUE(run_until([&] { return engine_.events().receiver_count() == 1; }));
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
  // Reading 3,000 lines is slow on a busy core; how long it takes is not what this test checks.
  ASSERT_TRUE(run_until(
      [&] { return done || (!lines.empty() && lines.back().find("\"response\"") != std::string::npos); },
      std::chrono::seconds(90)));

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
  ASSERT_TRUE(run_until([&] { return engine_.events().receiver_count() == 2; }));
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

// Requests written together on one connection, against an engine with a recording double.
class OrderTest : public SessionTest {
 protected:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    std::uint64_t id;
    protocol::Response response;
    Clock::time_point at;
  };
  // A client with a reader that keeps every answer it got, with when it came.
  struct Client {
    asio::ip::tcp::socket socket;
    std::vector<Answer> answers;
  };

  void use_engine(Timings timings) {
    ops_->dump = [](const std::string&) { return std::optional(wg::PeerStats{system_unix_now(), 0, 0}); };
    engine_ = Engine::create(io_.get_executor(), ops_, timings);
    // The start-up removal of the rule comes first, so it is not taken for a later step.
    ASSERT_TRUE(run_until([&] { return !ops_->calls_starting("killswitch-").empty(); }));
  }

  // Lives as long as the test, as its reader does.
  Client& start_client() {
    auto& client = *clients_.emplace_back(std::make_unique<Client>(Client{start_session(), {}}));
    asio::co_spawn(io_, read_answers(client), asio::detached);
    return client;
  }

  static asio::awaitable<void> read_answers(Client& client) {
    std::string buffer;
    while (true) {
      auto [error, n] = co_await asio::async_read_until(client.socket, asio::dynamic_buffer(buffer), '\n',
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      auto message = protocol::parse_server_message(buffer.substr(0, n - 1));
      buffer.erase(0, n);
      if (!message) continue;
      if (auto* response = std::get_if<protocol::server::Response>(&*message)) {
        client.answers.push_back({response->request_id, response->response, Clock::now()});
      }
    }
  }

  static void write(Client& client, const std::vector<std::pair<std::uint64_t, protocol::Request>>& requests) {
    std::string lines;
    for (const auto& [id, request] : requests) lines += protocol::format_client_message({id, request}) + "\n";
    asio::write(client.socket, asio::buffer(lines));
  }

  // Connects the tunnel "a" and waits until it is connected.
  void connect_a(Client& client, std::uint64_t id) {
    write(client, {{id, connect_to("a")}});
    ASSERT_TRUE(run_until([&] { return engine_.status().state == protocol::TunnelState::Connected; }));
    ASSERT_TRUE(run_until([&] { return !client.answers.empty() && client.answers.back().id == id; }));
  }

  static protocol::Request connect_to(const char* name) {
    return protocol::request::Connect{{protocol::Flavor::Standard, name, "[Interface]\n", std::nullopt}};
  }

  // The answers from the one with that request number on.
  static std::vector<Answer> answers_from(const Client& client, std::uint64_t first) {
    std::vector<Answer> out;
    for (const auto& answer : client.answers) {
      if (answer.id >= first) out.push_back(answer);
    }
    return out;
  }

  static std::vector<std::uint64_t> ids(const std::vector<Answer>& answers) {
    std::vector<std::uint64_t> out;
    for (const auto& answer : answers) out.push_back(answer.id);
    return out;
  }

  static std::string shown(const protocol::Response& response) {
    const auto* status = std::get_if<protocol::response::Status>(&response);
    if (!status) return "not a status";
    return engine_testing::state_word(status->snapshot.state) + ":" + status->snapshot.active.value_or("-");
  }

  std::string last_rule_step() const {
    const auto calls = ops_->calls_starting("killswitch");
    return calls.empty() ? std::string() : calls.back();
  }

  std::shared_ptr<engine_testing::RecordingOps> ops_ = std::make_shared<engine_testing::RecordingOps>();
  std::vector<std::unique_ptr<Client>> clients_;
};

const protocol::Response kOk = protocol::response::Ok{};

// A shutdown and a kill-switch request written together while connected take effect in that
// order: the tunnel goes, the shutdown takes the rule away, then the flag brings it back, so the
// flag and the rule agree at the end (on, and blocking while disconnected).
TEST_F(OrderTest, AShutdownThenAKillSwitchRequestEndWithTheFlagOnAndTheRuleInPlace) {
  for (const bool flag_before : {false, true}) {
    SCOPED_TRACE(flag_before ? "flag on before" : "flag off before");
    ops_ = std::make_shared<engine_testing::RecordingOps>();
    ASSERT_NO_FATAL_FAILURE(use_engine(engine_testing::fast_timings()));
    auto& client = start_client();
    if (flag_before) {
      write(client, {{1, protocol::request::SetKillSwitch{true}}});
      ASSERT_TRUE(run_until([&] { return client.answers.size() == 1; }));
    }
    ASSERT_NO_FATAL_FAILURE(connect_a(client, 2));
    ASSERT_TRUE(run_until([&] { return last_rule_step() == "killswitch-"; }));
    ops_->uninstall_delay = 200ms;  // the shutdown's steps take a while
    write(client, {{3, protocol::request::Shutdown{}}, {4, protocol::request::SetKillSwitch{true}}});
    ASSERT_TRUE(run_until([&] { return answers_from(client, 3).size() == 2; }));
    const auto answers = answers_from(client, 3);
    EXPECT_THAT(ids(answers), ::testing::ElementsAre(3, 4));
    for (const auto& answer : answers) EXPECT_EQ(answer.response, kOk) << answer.id;
    EXPECT_EQ(engine_.status(), protocol::StatusSnapshot{});
    EXPECT_EQ(ops_->calls_starting("uninstalled a").size(), 1u);
    // Nothing that ran before the kill-switch request changes the rule after it.
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(last_rule_step(), "killswitch+") << ::testing::PrintToString(ops_->calls());
  }
}

// A status written right behind a connect is read once the connect has been answered: it shows
// the new tunnel, never the one being replaced as "connected".
TEST_F(OrderTest, AStatusWrittenWithAConnectIsAnsweredAfterItAndShowsTheNewTunnel) {
  ASSERT_NO_FATAL_FAILURE(use_engine(engine_testing::fast_timings()));
  auto& client = start_client();
  ASSERT_NO_FATAL_FAILURE(connect_a(client, 1));
  ops_->uninstall_delay = 100ms;
  write(client, {{2, connect_to("b")}, {3, protocol::request::Status{}}});
  ASSERT_TRUE(run_until([&] { return answers_from(client, 2).size() == 2; }));
  const auto answers = answers_from(client, 2);
  ASSERT_THAT(ids(answers), ::testing::ElementsAre(2, 3));
  EXPECT_THAT(shown(answers[1].response), ::testing::AnyOf("connecting:b", "connected:b"));
}

// With the old tunnel's removal hung, every request a client writes together is answered in its
// order: each connect at its own limit, a status or disconnect at once after the request before
// it, and a status right after an answered connect shows that connect "connecting". Another
// client is answered meanwhile.
TEST_F(OrderTest, AClientsAnswersComeInItsOrderWithAHungTool) {
  constexpr auto kLimit = 400ms;
  constexpr auto kHang = 3000ms;
  auto timings = engine_testing::fast_timings();
  timings.connect_answer_limit = kLimit;
  ASSERT_NO_FATAL_FAILURE(use_engine(timings));
  auto& client = start_client();
  ASSERT_NO_FATAL_FAILURE(connect_a(client, 1));
  auto& other = start_client();
  ops_->uninstall_delay = kHang;
  const auto sent = Clock::now();
  write(client, {{2, connect_to("b")},
                  {3, protocol::request::Status{}},
                  {4, connect_to("c")},
                  {5, protocol::request::Status{}},
                  {6, protocol::request::Disconnect{}},
                  {7, protocol::request::Status{}},
                  {8, protocol::request::Hello{}}});
  write(other, {{1, protocol::request::Status{}}});
  ASSERT_TRUE(run_until([&] { return answers_from(client, 2).size() == 7; }));
  ops_->uninstall_delay = 0ms;  // the teardown's own removal need not hang too
  const auto answers = answers_from(client, 2);
  ASSERT_THAT(ids(answers), ::testing::ElementsAre(2, 3, 4, 5, 6, 7, 8));
  // None waited for the hung removal; the second connect took its own limit.
  EXPECT_LT(answers.back().at - sent, kHang);
  EXPECT_GE(answers[2].at - sent, 2 * kLimit);
  EXPECT_LT(answers.back().at - answers[2].at, kLimit);
  EXPECT_EQ(answers[0].response, kOk);
  EXPECT_EQ(shown(answers[1].response), "connecting:b");
  EXPECT_EQ(answers[2].response, kOk);
  EXPECT_EQ(shown(answers[3].response), "connecting:c");
  EXPECT_EQ(answers[4].response, kOk);
  EXPECT_THAT(shown(answers[5].response), ::testing::StartsWith("disconnecting:"));
  ASSERT_EQ(other.answers.size(), 1u);
  EXPECT_LT(other.answers[0].at - sent, kLimit) << "another client waited for this one's connect";

  // The disconnect came last: once the hung removal ends, nothing of "b" or "c" is installed.
  ASSERT_TRUE(run_until([&] { return engine_.status().state == protocol::TunnelState::Disconnected; }, 20s));
  EXPECT_TRUE(ops_->calls_starting("install b").empty());
  EXPECT_TRUE(ops_->calls_starting("install c").empty());
}

}  // namespace
}  // namespace tessaline::tunneld::pipe
