/*
 * Drives TunneldClient against FakeService over a private pipe address, checking request ids,
 * reply matching, time limits, reconnection and the events passed to RecordedEvents. The fixture
 * wraps the system pipe opener so that each open attempt is time-stamped, which lets tests measure
 * retry spacing. A script set on the service decides which lines answer each request line it
 * reads, and reply_line fills the request id into a reply template. The timings given to start set
 * how long a request waits for its reply and the delay between reopen attempts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "fake_service.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"
#include "test_connection.hpp"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::RecordedEvents;
using Ms = std::chrono::milliseconds;

constexpr const char* kStatusReply =
    R"({"kind":"response","request_id":%ID%,"response":{"op":"status","state":"connected","active":"de","since_unix":5,"last_handshake_unix":null}})"
    "\n";

// The form must contain %ID%. Its first occurrence, four characters long, is replaced with the id
// read from the request line, so a request with id 3 gets "request_id":3.
std::string reply_line(const std::string& request_line, std::string_view form) {
  std::string out(form);
  auto at = out.find("%ID%");
  out.replace(at, 4, std::to_string(testing::request_id_of(request_line)));
  return out;
}

// Answers every request: status with a snapshot, everything else with ok.
std::vector<std::string> answer_all(const std::string& line) {
  if (testing::op_of(line) == "status") return {reply_line(line, kStatusReply)};
  return {reply_line(line, "{\"kind\":\"response\",\"request_id\":%ID%,\"response\":{\"op\":\"ok\"}}\n")};
}

// Collapses a result to one string: "reply" on success, the message of an Internal error, or "not
// internal" for any other error kind, so tests can compare against kDroppedText and the other
// texts.
std::string error_text(const std::expected<protocol::Response, CommandError>& result) {
  if (result) return "reply";
  const auto* internal = std::get_if<CommandError::Internal>(&result.error().kind);
  return internal ? internal->message : "not internal";
}

class TunneldClientTest : public ::testing::Test {
 protected:
  // Each test gets its own address, exported in TESSALINE_PIPE (overwriting any earlier value)
  // before the service and client are made.
  void SetUp() override {
    address_ = testing::private_pipe_address();
    ::setenv("TESSALINE_PIPE", address_.c_str(), 1);
    service_ = std::make_unique<FakeService>(address_);
    events_ = std::make_shared<RecordedEvents>();
  }

  // Counts and times the client's attempts to open the pipe.
  PipeOpener counting_opener() {
    // The system opener is captured by value. The lock covers only the time-stamp, so a slow open
    // never blocks attempts().
    return [this, open = system_pipe_opener()] {
      {
        std::lock_guard lock(attempts_mutex_);
        attempts_.push_back(std::chrono::steady_clock::now());
      }
      return open();
    };
  }

  std::vector<std::chrono::steady_clock::time_point> attempts() {
    std::lock_guard lock(attempts_mutex_);
    return attempts_;
  }

  TunneldClient start(TunneldClientTimings timings) { return TunneldClient::start(counting_opener(), events_, timings); }

  std::string address_;
  std::unique_ptr<FakeService> service_;
  std::shared_ptr<RecordedEvents> events_;
  std::mutex attempts_mutex_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;
};

// Copies share one id counter. After the hang-up, the client reopens and sends its own status read
// as id 3, and that reply becomes the first tunnel:state event.
TEST_F(TunneldClientTest, IdsCountAcrossCopiesAndReconnectsAndTheStateIsReadAgain) {
  service_->set_script(answer_all);
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 20s, .reopen_delay = 50ms});
  TunneldClient copy = client;

  EXPECT_TRUE(client.request(protocol::request::Hello{}));
  EXPECT_TRUE(copy.request(protocol::request::Disconnect{}));
  service_->close_client();
  // Waiting for the third line makes sure the reopen and its status read came before the copy's
  // request, which is then id 4.
  ASSERT_TRUE(service_->wait_for_lines(3));  // the client's own status read after the reopen
  auto status = copy.request(protocol::request::Status{});
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Status>(*status));

  ASSERT_TRUE(service_->wait_for_lines(4));
  EXPECT_EQ(service_->lines(), (std::vector<std::string>{
                                   R"({"kind":"request","request_id":1,"request":{"op":"hello"}})",
                                   R"({"kind":"request","request_id":2,"request":{"op":"disconnect"}})",
                                   // the client's own status read after the reopen
                                   R"({"kind":"request","request_id":3,"request":{"op":"status"}})",
                                   R"({"kind":"request","request_id":4,"request":{"op":"status"}})",
                               }));
  ASSERT_TRUE(events_->wait_for(1));
  EXPECT_EQ(events_->events().at(0),
            R"(tunnel:state {"state":"connected","active":"de","since_unix":5,"last_handshake_unix":null})");
}

TEST_F(TunneldClientTest, ServiceClosingFailsWaitersAtOnceAndReconnects) {
  // The service reads but never answers, then hangs up while two callers wait.
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 10s, .reopen_delay = 100ms});
  auto first = std::async(std::launch::async, [&] { return client.request(protocol::request::Hello{}); });
  auto second = std::async(std::launch::async, [&] { return client.request(protocol::request::Status{}); });
  // Both requests must be written before the hang-up. The script is set only afterwards, so they
  // stay unanswered while the status read on the new connection is answered.
  ASSERT_TRUE(service_->wait_for_lines(2));
  service_->set_script(answer_all);

  auto closed_at = std::chrono::steady_clock::now();
  service_->close_client();
  EXPECT_EQ(error_text(first.get()), kDroppedText);
  EXPECT_EQ(error_text(second.get()), kDroppedText);
  // Waiters fail as soon as the connection drops, not when their 10 s limit ends.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s);  // long before the 10 s wait

  // Reopened without any request of ours, and the state read again for the page.
  ASSERT_TRUE(service_->wait_for_connections(2));
  ASSERT_TRUE(events_->wait_for(1));
  // Line index 2 is the first line read on the second connection.
  EXPECT_EQ(testing::op_of(service_->lines().at(2)), "status");
  EXPECT_TRUE(events_->events().at(0).starts_with("tunnel:state {\"state\":\"connected\""));
}

TEST_F(TunneldClientTest, LineThatIsNotUtf8EndsTheConnection) {
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 10s, .reopen_delay = 100ms});
  auto waiting = std::async(std::launch::async, [&] { return client.request(protocol::request::Hello{}); });
  ASSERT_TRUE(service_->wait_for_lines(1));
  // Byte 0xff makes the line invalid UTF-8, so the client drops the connection, fails the waiter
  // and opens a second connection.
  service_->send("{\"kind\":\"event\",\"x\":\"\xff\"}\n");
  EXPECT_EQ(error_text(waiting.get()), kDroppedText);
  EXPECT_TRUE(service_->wait_for_connections(2));
}

TEST_F(TunneldClientTest, NoServiceTimesOutAndRetriesEverySecond) {
  // Real reopen delay; nothing listens.
  auto client = start({.reply_wait = 2500ms, .reopen_delay = 1s});
  auto started = std::chrono::steady_clock::now();
  // Nothing listens, so the request waits its whole 2500 ms and then reports that the service is
  // not running.
  EXPECT_EQ(error_text(client.request(protocol::request::Connect{})), kServiceNotRunningText);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 4000ms);

  auto times = attempts();
  // With a 1 s reopen delay, at least three attempts fall inside the wait, at about 0, 1 and 2 s.
  ASSERT_GE(times.size(), 3u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    auto gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 950ms);
    EXPECT_LT(gap, 1800ms);
  }
}

TEST_F(TunneldClientTest, RequestsGivenUpWhileDisconnectedAreNeverWritten) {
  constexpr auto wait = 2s;
  auto client = start({.reply_wait = wait, .reopen_delay = 50ms});
  // More callers than the queue holds: each times out within its own wait, place or not.
  std::vector<std::future<std::expected<protocol::Response, CommandError>>> callers;
  auto started = std::chrono::steady_clock::now();
  // Forty callers with no service each fail within their own 2 s limit, so the whole group ends
  // well before two limits in a row would.
  for (int i = 0; i < 40; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return client.request(protocol::request::Connect{}); }));
  }
  for (auto& caller : callers) EXPECT_EQ(error_text(caller.get()), kServiceNotRunningText);
  EXPECT_LT(std::chrono::steady_clock::now() - started, wait + 1500ms);  // not a wait for room, then another

  service_->set_script(answer_all);
  ASSERT_TRUE(service_->listen());
  // The first line to arrive is the client's status read after the reopen, so the connection is
  // live before Disconnect is sent.
  ASSERT_TRUE(service_->wait_for_lines(1));  // reopened: the live request meets a connection
  EXPECT_TRUE(client.request(protocol::request::Disconnect{}));
  // Only the state read after the reopen and the live request reach the service.
  auto lines = service_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(testing::op_of(lines[0]), "status");
  EXPECT_EQ(testing::op_of(lines[1]), "disconnect");
  // Ids are never reused: the given-up requests took 1 to 40.
  EXPECT_EQ(testing::request_id_of(lines[0]) + testing::request_id_of(lines[1]), 41u + 42u);
}

// Many requests at once from one thread: none holds a thread while it waits, and each ends at
// its own limit, counted from when it was taken on.
TEST_F(TunneldClientTest, RequestsHandedOnEndAtTheLimitCountedFromTheirStart) {
  ASSERT_TRUE(service_->listen());  // reads, never answers
  auto client = start({.reply_wait = 800ms, .reopen_delay = 50ms});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> done;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    // Each request counts its limit from the start time passed in, and the callback runs when it
    // ends. These 40 all share the same start.
    client.request_async(protocol::request::Status{}, started, [&](TunnelReply reply) {
      std::lock_guard lock(mutex);
      done.emplace_back(error_text(reply), std::chrono::steady_clock::now());
      changed.notify_all();
    });
  }
  // Taken on long ago: its limit has all but passed.
  client.request_async(protocol::request::Status{}, started - 700ms, [&](TunnelReply reply) {
    std::lock_guard lock(mutex);
    done.emplace_back("early " + error_text(reply), std::chrono::steady_clock::now());
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done.size() == 41; }));
  EXPECT_EQ(done.front().first, "early " + std::string(kTimedOutText));
  EXPECT_LT(done.front().second - started, 600ms);
  for (std::size_t i = 1; i < done.size(); ++i) {
    EXPECT_EQ(done[i].first, kTimedOutText);
    EXPECT_GE(done[i].second - started, 800ms);
    // Ending before 3 s shows that the 40 limits run side by side and are not served one after
    // another.
    EXPECT_LT(done[i].second - started, 3s) << "a wait for another request's end";
  }
}

TEST_F(TunneldClientTest, RepliesAreMatchedByIdAndErrorsNamed) {
  // Answers in reverse: the second request's reply first, plus noise for nobody.
  std::mutex mutex;
  std::vector<std::string> seen;
  // The script answers nothing until it has seen two requests. It then sends a reply for an
  // unknown id 999, which must be ignored, then an error for the second request, then the hello
  // for the first ending in CRLF, which must still parse.
  service_->set_script([&](const std::string& line) -> std::vector<std::string> {
    std::lock_guard lock(mutex);
    seen.push_back(line);
    if (seen.size() < 2) return {};
    return {
        "{\"kind\":\"response\",\"request_id\":999,\"response\":{\"op\":\"ok\"}}\n",
        reply_line(seen[1], "{\"kind\":\"response\",\"request_id\":%ID%,\"response\":{\"op\":\"error\",\"message\":\"no\"}}\n"),
        reply_line(seen[0], "{\"kind\":\"response\",\"request_id\":%ID%,\"response\":{\"op\":\"hello\",\"version\":\"0.2.45\"}}\r\n"),
    };
  });
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 5s, .reopen_delay = 50ms});
  auto first = std::async(std::launch::async, [&] { return client.request(protocol::request::Hello{}); });
  // Waiting here makes Hello the first line, seen[0], before SetKillSwitch is sent.
  ASSERT_TRUE(service_->wait_for_lines(1));
  auto second = client.request(protocol::request::SetKillSwitch{true});
  // An error reply reaches the caller as an internal error whose message is prefixed with
  // "tunneld: ".
  EXPECT_EQ(error_text(second), "tunneld: no");
  auto hello = first.get();
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<protocol::response::Hello>(*hello).version, "0.2.45");
}

// A request that waits in vain for a connection is told why the pipe could not be opened, not
// only that its time passed.
TEST_F(TunneldClientTest, ARequestWaitingForAConnectionIsToldWhy) {
  using Kind = PipeOpenError::Kind;
  struct Case {
    Kind kind;
    std::string message;
    std::string expected;
  };
  // The opener always fails. Absent maps to the service-not-running text, Refused passes its own
  // message through, and Busy is reported as a timeout.
  const Case cases[] = {
      {Kind::Absent, "connect tunneld pipe: No such file or directory (os error 2)", std::string(kServiceNotRunningText)},
      {Kind::Refused, "tunnel service refused: the pipe's server (process 7) runs neither as LocalSystem",
       "tunnel service refused: the pipe's server (process 7) runs neither as LocalSystem"},
      {Kind::Busy, "connect tunneld pipe: Pipe busy (os error 231)", std::string(kTimedOutText)},
  };
  for (const auto& c : cases) {
    auto client = TunneldClient::start(
        [&]() -> std::expected<std::unique_ptr<PipeConnection>, PipeOpenError> {
          return std::unexpected(PipeOpenError{c.kind, c.message});
        },
        events_, {.reply_wait = 300ms, .reopen_delay = 50ms});
    EXPECT_EQ(error_text(client.request(protocol::request::Connect{})), c.expected) << c.message;
  }
}

// Only a hello written on a connection that stayed open and left unanswered tells of a holder
// that is not the service; one the service closed, or one that never went out, does not.
TEST_F(TunneldClientTest, AGreetingSaysHowTheHelloWent) {
  struct Case {
    const char* name;
    bool listening;
    FakeService::Script script;
    Greeting expected;
  };
  // The silent case reads the hello and never replies, so it is Unanswered after 300 ms. The
  // closing script hangs up on the hello, giving Dropped. With no listener the hello never goes
  // out, giving Unsent.
  const Case cases[] = {
      {"answered", true, answer_all, Greeting::Answered},
      {"silent", true, nullptr, Greeting::Unanswered},
      {"closed by the service", true, [this](const std::string&) {
         service_->close_client();
         return std::vector<std::string>{};
       }, Greeting::Dropped},
      {"no service", false, nullptr, Greeting::Unsent},
  };
  for (const auto& c : cases) {
    // A fresh service at the same address is made for each case. The previous one is stopped at
    // the end of the loop so that the address is free again.
    service_ = std::make_unique<FakeService>(address_);
    service_->set_script(c.script);
    if (c.listening) ASSERT_TRUE(service_->listen()) << c.name;
    auto client = start({.reply_wait = 300ms, .reopen_delay = 5s});
    std::promise<Greeting> told;
    client.greet(std::chrono::steady_clock::now(), [&](Greeting greeting) { told.set_value(greeting); });
    auto future = told.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(future.get(), c.expected) << c.name;
    service_->stop();
  }
}

TEST_F(TunneldClientTest, UnparsableReplyLeavesTheCallerToItsTimeLimit) {
  service_->set_script([](const std::string& line) -> std::vector<std::string> {
    // "okay" is not a known op, so the line cannot be parsed and is skipped. The caller then gets
    // its 300 ms timeout, and the connection stays open.
    return {reply_line(line, "{\"kind\":\"response\",\"request_id\":%ID%,\"response\":{\"op\":\"okay\"}}\n")};
  });
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 300ms, .reopen_delay = 50ms});
  EXPECT_EQ(error_text(client.request(protocol::request::Status{})), kTimedOutText);
  EXPECT_EQ(service_->connections(), 1);  // a bad line is skipped, the connection stays
}

TEST_F(TunneldClientTest, EventsReachThePageByteExactInOrder) {
  ASSERT_TRUE(service_->listen());
  auto client = start({.reply_wait = 5s, .reopen_delay = 50ms});
  // The script answers with two events, a line that is not JSON and must be skipped, the reply,
  // and a state event whose keys are in another order and include an unknown "x". That last event
  // must come out in the fixed key order, with the missing times written as null and the escaped
  // quote kept.
  service_->set_script([](const std::string& line) -> std::vector<std::string> {
    return {
        "{\"kind\":\"event\",\"event\":{\"event\":\"state_changed\",\"state\":\"connecting\",\"active\":\"de\",\"since_unix\":1700000000,\"last_handshake_unix\":null}}\n",
        "{\"kind\":\"event\",\"event\":{\"event\":\"stats\",\"rx_bytes\":18446744073709551615,\"tx_bytes\":0,\"rtt_ms\":null}}\n",
        "not json\n",
        reply_line(line, "{\"kind\":\"response\",\"request_id\":%ID%,\"response\":{\"op\":\"ok\"}}\n"),
        "{\"event\":{\"active\":\"d\\\"e\",\"event\":\"state_changed\",\"state\":\"connected\",\"x\":{}},\"kind\":\"event\"}\n",
    };
  });
  EXPECT_TRUE(client.request(protocol::request::Hello{}));
  ASSERT_TRUE(events_->wait_for(3));
  EXPECT_EQ(events_->events(),
            (std::vector<std::string>{
                R"(tunnel:state {"state":"connecting","active":"de","since_unix":1700000000,"last_handshake_unix":null})",
                R"(tunnel:stats {"rx_bytes":18446744073709551615,"tx_bytes":0,"rtt_ms":null})",
                R"(tunnel:state {"state":"connected","active":"d\"e","since_unix":null,"last_handshake_unix":null})",
            }));
}

}  // namespace
}  // namespace tessaline::desktop
