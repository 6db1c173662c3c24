#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include "fake_service.hpp"
#include "tessaline/desktop/commands/dispatcher.hpp"
#include "tessaline/desktop/tunneld_client/start.hpp"
#include "test_connection.hpp"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;

std::vector<std::string> answer_ok(const std::string& line) {
  return {"{\"kind\":\"response\",\"request_id\":" + std::to_string(testing::request_id_of(line)) +
          ",\"response\":{\"op\":\"hello\",\"version\":\"0.2.45\"}}\n"};
}

class TunneldStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = testing::private_pipe_address();
    ::setenv("TESSALINE_PIPE", address_.c_str(), 1);
    service_ = std::make_unique<FakeService>(address_);
    folder_ = fs::temp_directory_path() / ("tessaline-start-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    state_ = std::make_shared<ManagedState>(nullptr);
  }
  void TearDown() override { fs::remove_all(folder_); }

  TunneldStartOptions options() {
    TunneldStartOptions o;
    o.open_pipe = system_pipe_opener();
    o.current_executable = [this]() -> Result<fs::path> { return folder_ / "tessaline-vpn"; };
    o.start_service = [this](const fs::path& program, std::function<void(std::string)>) -> Result<void> {
      started_.push_back(program);
      if (on_start_) on_start_();
      return {};
    };
    o.probe_count = 5;
    o.probe_interval = 20ms;
    o.restart_first = 50ms;
    o.restart_max = 100ms;
    // Answered at once; a caller gives up unwritten requests, so a loaded machine needs room.
    o.client = {.reply_wait = 20s, .reopen_delay = 50ms};
    return o;
  }

  void place_service_binary() { std::ofstream(folder_ / "tessaline-tunneld") << "#!/bin/sh\n"; }

  // The client the tunnel commands reach once a service answered; null before.
  std::shared_ptr<TunnelRequests> attached() const {
    auto gate = std::dynamic_pointer_cast<TunneldGate>(state_->tunneld());
    return gate ? gate->client() : nullptr;
  }

  // What a tunnel command answers now, as the page gets it.
  InvokeReply tunnel_status_reply() {
    auto handler = commands::invoke_handler({state_, nullptr, [](commands::Task task) { std::thread(task).detach(); }});
    auto replied = std::make_shared<std::promise<InvokeReply>>();
    InvokeMessage message{"tunnel_status", "{}", "main", [replied](InvokeReply reply) { replied->set_value(std::move(reply)); }};
    EXPECT_TRUE(handler(message));
    auto future = replied->get_future();
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  }

  std::string address_;
  std::unique_ptr<FakeService> service_;
  fs::path folder_;
  std::shared_ptr<ManagedState> state_;
  std::vector<fs::path> started_;
  std::function<void()> on_start_;
};

// Waits for the condition; false when it does not hold within the limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(TunneldStartTest, RunningServiceIsGreetedAndNotStarted) {
  service_->set_script(answer_ok);
  ASSERT_TRUE(service_->listen());
  {
    std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, options(), stop); });
    ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  }
  EXPECT_TRUE(started_.empty());
  ASSERT_TRUE(service_->wait_for_lines(1));
  EXPECT_EQ(service_->lines().at(0), R"({"kind":"request","request_id":1,"request":{"op":"hello"}})");
}

TEST_F(TunneldStartTest, AbsentServiceIsStartedFromTheProgramFolder) {
  place_service_binary();
  service_->set_script(answer_ok);
  on_start_ = [&] { ASSERT_TRUE(service_->listen()); };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, options(), stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  ASSERT_EQ(started_, std::vector<fs::path>{folder_ / "tessaline-tunneld"});
}

// A holder of the pipe that leaves a hello unanswered is not taken for the service: the commands
// say so at once, it is greeted again at every look, and it is used once it answers. Nothing of
// ours is started while it holds the name; once it has left, ours is.
TEST_F(TunneldStartTest, AHolderThatLeavesAHelloUnansweredIsNotUsed) {
  place_service_binary();
  for (const bool leaves : {true, false}) {
    state_ = std::make_shared<ManagedState>(nullptr);
    service_ = std::make_unique<FakeService>(address_);
    ASSERT_TRUE(service_->listen());  // reads, never answers
    auto ours = std::make_unique<FakeService>(address_);
    ours->set_script(answer_ok);
    std::mutex mutex;
    std::vector<std::string> logged;
    std::vector<fs::path> started;
    auto o = options();
    o.client.reply_wait = 300ms;
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    o.start_service = [&](const fs::path& program, std::function<void(std::string)>) -> Result<void> {
      std::lock_guard lock(mutex);
      started.push_back(program);
      if (!ours->listen()) return fail("address in use");
      return {};
    };
    const auto told = [&](std::string_view text) {
      std::lock_guard lock(mutex);
      return std::any_of(logged.begin(), logged.end(), [&](const auto& line) { return line.find(text) != std::string::npos; });
    };
    std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
    ASSERT_TRUE(eventually([&] {
      return told("the tunnel service's name is held by a process that did not answer a hello within 300 ms: it is "
                  "not used; trying again in 50 ms");
    })) << leaves;
    EXPECT_EQ(attached(), nullptr) << leaves;
    // At once, and not the client's time-out of a request the holder left unanswered.
    auto reply = tunnel_status_reply();
    ASSERT_TRUE(std::holds_alternative<ReplyCommandError>(reply)) << leaves;
    EXPECT_EQ(std::get<ReplyCommandError>(reply).json,
              R"({"code":"internal","data":{"message":"The tunnel service does not answer."}})")
        << leaves;
    ASSERT_TRUE(service_->wait_for_lines(2)) << leaves;
    for (const auto& line : service_->lines()) EXPECT_EQ(testing::op_of(line), "hello") << leaves;

    if (leaves) {
      service_->stop();
    } else {
      service_->set_script(answer_ok);
    }
    ASSERT_TRUE(eventually([&] { return attached() != nullptr; })) << leaves;
    runner.request_stop();
    runner.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.size(), leaves ? 1u : 0u) << leaves;
    const std::string last = leaves ? "the tunnel service answers"
                                    : "a tunnel service not started by this program answers: it is used and not watched";
    EXPECT_EQ(logged.back(), last) << leaves;
  }
}

// A silent holder that takes the name once our service has died is not used either: the
// commands fail at once again until ours is back.
TEST_F(TunneldStartTest, AHolderThatTakesTheNameFromADeadServiceIsNotUsed) {
  place_service_binary();
  service_->set_script(answer_ok);
  auto holder = std::make_unique<FakeService>(address_);
  auto second = std::make_unique<FakeService>(address_);
  second->set_script(answer_ok);
  std::mutex mutex;
  std::vector<std::function<void(std::string)>> ends;
  auto o = options();
  o.client.reply_wait = 300ms;
  o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
    std::lock_guard lock(mutex);
    ends.push_back(std::move(ended));
    if (!(ends.size() == 1 ? service_ : second)->listen()) return fail("address in use");
    return {};
  };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));

  service_->stop();
  ASSERT_TRUE(holder->listen());
  std::function<void(std::string)> ended;
  {
    std::lock_guard lock(mutex);
    ended = ends.at(0);
  }
  ended("terminated by signal 9");
  ASSERT_TRUE(eventually([&] { return attached() == nullptr; }));
  auto reply = tunnel_status_reply();
  ASSERT_TRUE(std::holds_alternative<ReplyCommandError>(reply));
  EXPECT_EQ(std::get<ReplyCommandError>(reply).json,
            R"({"code":"internal","data":{"message":"The tunnel service does not answer."}})");

  holder->stop();
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  runner.request_stop();
  runner.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ends.size(), 2u);
}

// A holder that keeps every place of the pipe busy never takes the hello: it is said so, ours is
// not started beside it (it could not take the name), and nothing is used.
TEST_F(TunneldStartTest, APipeThatStaysBusyIsToldAndNotUsed) {
  place_service_binary();
  std::mutex mutex;
  std::vector<std::string> logged;
  auto o = options();
  o.client.reply_wait = 200ms;
  o.open_pipe = []() -> std::expected<std::unique_ptr<PipeConnection>, PipeOpenError> {
    return std::unexpected(PipeOpenError{PipeOpenError::Kind::Busy, "All pipe instances are busy. (os error 231)"});
  };
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return std::find(logged.begin(), logged.end(), "the tunnel service's pipe stayed busy for 200 ms; trying again in 50 ms") !=
           logged.end();
  }));
  runner.request_stop();
  runner.join();
  EXPECT_EQ(attached(), nullptr);
  EXPECT_TRUE(started_.empty());
}

// A service with no place for another client closes it: a hello dropped that way is tried again
// and the service used; it is never taken for a holder that does not answer.
TEST_F(TunneldStartTest, ADroppedHelloIsTriedAgain) {
  std::atomic<int> hellos = 0;
  service_->set_script([&](const std::string& line) -> std::vector<std::string> {
    if (++hellos == 1) {
      service_->close_client();
      return {};
    }
    return answer_ok(line);
  });
  ASSERT_TRUE(service_->listen());
  std::mutex mutex;
  std::vector<std::string> logged;
  auto o = options();
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  {
    std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
    ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  }
  EXPECT_TRUE(started_.empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "the tunnel service's pipe closed before a hello was answered; trying again in 50 ms",
                        "a tunnel service not started by this program answers: it is used and not watched"}));
}

// A launch that fails, the program missing or not executable, is tried again with the back-off
// until one works.
TEST_F(TunneldStartTest, AFailedLaunchIsTriedAgain) {
  service_->set_script(answer_ok);
  std::mutex mutex;
  std::vector<std::string> logged;
  bool executable = false;
  auto o = options();
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  o.start_service = [&](const fs::path& program, std::function<void(std::string)>) -> Result<void> {
    std::lock_guard lock(mutex);
    started_.push_back(program);
    if (!executable) return fail("Permission denied (os error 13)");
    if (!service_->listen()) return fail("address in use");
    return {};
  };
  const auto told = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(logged.begin(), logged.end(), text) != logged.end();
  };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  const auto program = folder_ / "tessaline-tunneld";
  ASSERT_TRUE(eventually([&] {
    return told("the tunnel service could not be started: tunneld binary not found next to GUI at " + program.string() +
                "; trying again in 100 ms");
  }));
  place_service_binary();
  ASSERT_TRUE(eventually([&] {
    return told("the tunnel service could not be started: spawn tunneld: Permission denied (os error 13); trying again "
                "in 100 ms");
  }));
  EXPECT_EQ(attached(), nullptr);
  const auto placed = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    executable = true;
  }
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  EXPECT_LT(std::chrono::steady_clock::now() - placed, 2s);  // the next look, 100 ms on
  EXPECT_TRUE(told("starting the tunnel service: " + program.string()));
  EXPECT_TRUE(told("the tunnel service answers"));
}

TEST_F(TunneldStartTest, StartFailures) {
  auto o = options();
  EXPECT_EQ(ensure_tunneld_running(o).error().message,
            "tunneld binary not found next to GUI at " + (folder_ / "tessaline-tunneld").string());
  EXPECT_TRUE(started_.empty());

  place_service_binary();
  o.start_service = [](const fs::path&, std::function<void(std::string)>) -> Result<void> {
    return fail("No such file or directory (os error 2)");
  };
  EXPECT_EQ(ensure_tunneld_running(o).error().message, "spawn tunneld: No such file or directory (os error 2)");

  o = options();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure_tunneld_running(o).error().message, "tunneld did not come up within 5s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * 20ms);
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(TunneldStartTest, RealProbingGivesUpAfterFiftyProbesATenthOfASecondApart) {
  place_service_binary();
  auto o = options();
  o.probe_count = 50;
  o.probe_interval = 100ms;
  int opened = 0;
  o.open_pipe = [&opened, open = system_pipe_opener()] {
    ++opened;
    return open();
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure_tunneld_running(o).error().message, "tunneld did not come up within 5s");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(opened, 1 + 50);  // the first probe, then fifty after the start
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

TEST_F(TunneldStartTest, ProgramPathTable) {
  struct Case {
    Result<fs::path> exe;
    std::string expected;
  };
  place_service_binary();
  const Case cases[] = {
      {fail("No such file or directory (os error 2)"), "current_exe: No such file or directory (os error 2)"},
      {fs::path("/"), "current_exe has no parent"},
      {fs::path("tessaline-vpn"), "current_exe has no parent"},
      {folder_ / "missing" / "tessaline-vpn",
       "tunneld binary not found next to GUI at " + (folder_ / "missing" / "tessaline-tunneld").string()},
      {folder_ / "tessaline-vpn", (folder_ / "tessaline-tunneld").string()},
  };
  for (const auto& c : cases) {
    auto path = tunneld_path_beside(c.exe);
    EXPECT_EQ(path ? path->string() : path.error().message, c.expected);
  }
}

TEST_F(TunneldStartTest, LateServiceIsFoundWithoutASecondStart) {
  place_service_binary();
  service_->set_script(answer_ok);
  std::jthread late([&] {
    std::this_thread::sleep_for(400ms);  // well after the probes gave up
    service_->listen();
  });
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, options(), stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  EXPECT_EQ(started_.size(), 1u);
  ASSERT_TRUE(service_->wait_for_lines(1));
  EXPECT_EQ(testing::request_id_of(service_->lines().at(0)), 1u);
}

// Until a service answers, the tunnel commands fail at once and say why, as the error kind of a
// failed request to the service: none runs, or the one on the pipe was refused.
TEST_F(TunneldStartTest, UntilAServiceAnswersTunnelCommandsSayWhy) {
  using Kind = PipeOpenError::Kind;
  struct Case {
    const char* name;
    PipeOpenError probe;
    std::string expected;
  };
  const Case cases[] = {
      {"no service", {Kind::Absent, "connect tunneld pipe: Connection refused (os error 111)"},
       R"({"code":"internal","data":{"message":"The tunnel service is not running."}})"},
      {"a refused server", {Kind::Refused, "tunnel service refused: peer runs as user 1000, not as root or the pipe's own user"},
       R"({"code":"internal","data":{"message":"tunnel service refused: peer runs as user 1000, not as root or the pipe's own user"}})"},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ManagedState>(nullptr);
    std::vector<std::string> logged;
    std::mutex mutex;
    auto o = options();
    o.open_pipe = [&]() -> std::expected<std::unique_ptr<PipeConnection>, PipeOpenError> { return std::unexpected(c.probe); };
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !logged.empty();
    })) << c.name;
    auto reply = tunnel_status_reply();
    ASSERT_TRUE(std::holds_alternative<ReplyCommandError>(reply)) << c.name;
    EXPECT_EQ(std::get<ReplyCommandError>(reply).json, c.expected) << c.name;
    runner.request_stop();
    runner.join();
    std::lock_guard lock(mutex);
    const std::string told = c.probe.kind == Kind::Refused ? c.probe.message : "tunneld binary not found";
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& line) { return line.find(told) != std::string::npos; }))
        << c.name;
  }
}

// A busy pipe has a service behind it: none is started. Absent or refused, one is.
TEST_F(TunneldStartTest, OnlyABusyPipeCountsAsAServiceThere) {
  using Kind = PipeOpenError::Kind;
  place_service_binary();
  struct Case {
    Kind kind;
    bool starts;
    std::string error;
  };
  const Case cases[] = {
      {Kind::Busy, false, ""},
      {Kind::Absent, true, "tunneld did not come up within 5s"},
      {Kind::Refused, true, "tunnel service refused: squatter"},
      {Kind::Failed, true, "tunneld did not come up within 5s"},
  };
  for (const auto& c : cases) {
    started_.clear();
    auto o = options();
    o.open_pipe = [&]() -> std::expected<std::unique_ptr<PipeConnection>, PipeOpenError> {
      return std::unexpected(PipeOpenError{c.kind, c.kind == Kind::Refused ? "tunnel service refused: squatter" : "x"});
    };
    auto outcome = ensure_tunneld_running(o);
    EXPECT_EQ(started_.size(), c.starts ? 1u : 0u) << static_cast<int>(c.kind);
    EXPECT_EQ(outcome ? "" : outcome.error().message, c.error) << static_cast<int>(c.kind);
  }
}

// A service that ends before it ever answered (its folder missing, a squatted name, a crash) is
// started again like any other, and the commands reach the one that answers.
TEST_F(TunneldStartTest, AServiceThatEndsBeforeAnsweringIsStartedAgain) {
  place_service_binary();
  service_->set_script(answer_ok);
  std::mutex mutex;
  std::vector<std::string> logged;
  auto o = options();
  o.restart_first = 50ms;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  int starts = 0;
  o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
    std::lock_guard lock(mutex);
    if (++starts == 1) {
      std::thread([ended] { ended("exit code: 1"); }).detach();  // dies at once, never answering
    } else {
      service_->listen();
    }
    return {};
  };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.starts_with("the tunnel service ended (exit code: 1); starting it again in ");
  }));
}

TEST_F(TunneldStartTest, AServiceStartedHereIsStartedAgainEachTimeItEnds) {
  place_service_binary();
  service_->set_script(answer_ok);
  std::mutex mutex;
  std::vector<std::function<void(std::string)>> ends;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<std::string> logged;
  auto o = options();
  o.restart_first = 100ms;
  o.restart_max = 800ms;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  o.start_service = [&](const fs::path& program, std::function<void(std::string)> ended) -> Result<void> {
    std::lock_guard lock(mutex);
    started_.push_back(program);
    ends.push_back(std::move(ended));
    starts.push_back(std::chrono::steady_clock::now());
    if (!service_->listen()) return fail("address in use");
    return {};
  };
  const auto start_count = [&] {
    std::lock_guard lock(mutex);
    return started_.size();
  };
  // The service dies as a crash would: its pipe goes, then its end is reported.
  const auto kill_service = [&](std::string how) {
    service_->stop();
    std::function<void(std::string)> ended;
    {
      std::lock_guard lock(mutex);
      ended = ends.back();
    }
    ended(std::move(how));
    return std::chrono::steady_clock::now();
  };

  // Its own stop token, so that a failed assertion's return still ends it.
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  ASSERT_EQ(start_count(), 1u);

  // The pause doubles from the first: 100, 200, then 400 ms.
  const std::pair<std::string, std::chrono::milliseconds> deaths[] = {
      {"terminated by signal 9", 100ms}, {"exit code: 1", 200ms}, {"exit code: 0xc0000005", 400ms}};
  for (std::size_t i = 0; i < std::size(deaths); ++i) {
    const auto died = kill_service(deaths[i].first);
    ASSERT_TRUE(eventually([&] { return start_count() == i + 2; })) << deaths[i].first << " " << [&] {
      std::lock_guard lock(mutex);
      return ::testing::PrintToString(logged);
    }();
    std::lock_guard lock(mutex);
    EXPECT_GT(starts.back(), died) << deaths[i].first;
    EXPECT_GE(starts.at(i + 1) - starts.at(i), deaths[i].second) << deaths[i].first;
    EXPECT_EQ(started_.back(), folder_ / "tessaline-tunneld");
    std::vector<std::string> ended;
    std::copy_if(logged.begin(), logged.end(), std::back_inserter(ended),
                 [](const std::string& line) { return line.starts_with("the tunnel service ended"); });
    // The pause left: all of it, or less when the end is told while the pause after a failed hello
    // to the dying service already runs (a busy machine tells it late).
    const std::string told = "the tunnel service ended (" + deaths[i].first + "); starting it again in ";
    ASSERT_TRUE(ended.at(i).starts_with(told) && ended.at(i).ends_with(" ms")) << ended.at(i);
    const int left = std::stoi(ended.at(i).substr(told.size()));
    EXPECT_GT(left, 0) << ended.at(i);
    EXPECT_LE(left, deaths[i].second.count()) << ended.at(i);
  }
  // The client finds the new service by itself and reads the state again.
  ASSERT_TRUE(eventually([&] {
    auto lines = service_->lines();
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.find(R"("op":"status")") != std::string::npos; });
  }));

  // Once stopped (the program quits), an end starts nothing.
  runner.request_stop();
  runner.join();
  kill_service("exit code: 0");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(start_count(), 4u);
}

// A service of ours that hangs before its first answer, with its pipe not yet open or open (its
// start-up sweep runs with the pipe open), is ended and another started; a slow one that answers
// a little after the limit is given twice as long, not ended in turn.
TEST_F(TunneldStartTest, AServiceThatHangsBeforeItsFirstAnswerIsEndedAndStartedAgain) {
  place_service_binary();
  constexpr auto limit = 1000ms;
  for (const bool pipe_open : {false, true}) {
    auto hung = std::make_unique<FakeService>(address_);  // reads, never answers
    auto slow = std::make_unique<FakeService>(address_);
    state_ = std::make_shared<ManagedState>(nullptr);
    std::mutex mutex;
    std::vector<std::function<void(std::string)>> ends;
    std::vector<std::string> logged;
    std::jthread answer_late;
    auto o = options();
    o.start_limit = limit;
    o.client.reply_wait = 60ms;
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
      std::lock_guard lock(mutex);
      ends.push_back(std::move(ended));
      if (ends.size() == 1 && pipe_open) {
        EXPECT_TRUE(hung->listen());
      }
      if (ends.size() == 2) {
        EXPECT_TRUE(slow->listen());
        answer_late = std::jthread([&] {
          std::this_thread::sleep_for(limit * 6 / 5);
          slow->set_script(answer_ok);
        });
      }
      return {};
    };
    o.end_services = [&] {
      hung->stop();
      std::function<void(std::string)> ended;
      {
        std::lock_guard lock(mutex);
        ended = ends.back();
      }
      ended("terminated by signal 9");
    };
    const auto started = std::chrono::steady_clock::now();
    std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
    ASSERT_TRUE(eventually([&] { return attached() != nullptr; })) << pipe_open;
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit * 11 / 5) << pipe_open;
    runner.request_stop();
    runner.join();
    answer_late.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends.size(), 2u) << pipe_open;
    const auto ending = std::find(logged.begin(), logged.end(), "the tunnel service has not answered 1 s after its start: ending it");
    ASSERT_NE(ending, logged.end()) << pipe_open;
    ASSERT_LT(ending + 2, logged.end()) << pipe_open;
    EXPECT_EQ(ending[1], "the tunnel service ended (terminated by signal 9)") << pipe_open;
    EXPECT_TRUE(ending[2].starts_with("starting the tunnel service: ")) << ending[2];
    EXPECT_EQ(logged.back(), "the tunnel service answers") << pipe_open;
    // Ours is not taken for another process that holds the name.
    for (const auto& line : logged) EXPECT_EQ(line.find("held by a process"), std::string::npos) << line;
  }
}

// A failed start is tried again after the next, longer pause.
TEST_F(TunneldStartTest, ARestartThatFailsIsTriedAgainLater) {
  place_service_binary();
  service_->set_script(answer_ok);
  std::mutex mutex;
  std::vector<std::function<void(std::string)>> ends;
  std::vector<std::string> logged;
  int attempts = 0;
  auto o = options();
  o.restart_first = 50ms;
  o.restart_max = 1s;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
    std::lock_guard lock(mutex);
    ++attempts;
    if (attempts == 2) return fail("Resource temporarily unavailable (os error 11)");
    ends.push_back(std::move(ended));
    if (attempts == 1) service_->listen();
    return {};
  };
  // Its own stop token, so that a failed assertion's return still ends it.
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  service_->stop();
  {
    std::lock_guard lock(mutex);
    ends.at(0)("terminated by signal 9");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return attempts == 3;
  }));
  runner.request_stop();
  runner.join();
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "the tunnel service could not be started: spawn tunneld: Resource temporarily unavailable (os "
                      "error 11); trying again in 100 ms"),
            logged.end());
}

// A service the program found running is not its own: it is never started, only probed.
// A service found running is used and not started; once it has left the name (another copy of
// the program quit with it), ours is started, and the commands reach it.
TEST_F(TunneldStartTest, AServiceFoundRunningIsUsedAndOursStartedOnceItLeft) {
  place_service_binary();
  service_->set_script(answer_ok);
  ASSERT_TRUE(service_->listen());
  auto ours = std::make_unique<FakeService>(address_);
  ours->set_script([](const std::string& line) {
    if (testing::op_of(line) == "hello") return answer_ok(line);
    return std::vector<std::string>{"{\"kind\":\"response\",\"request_id\":" + std::to_string(testing::request_id_of(line)) +
                                    ",\"response\":{\"op\":\"status\",\"state\":\"disconnected\",\"active\":null,"
                                    "\"kill_switch\":false}}\n"};
  });
  std::mutex mutex;
  std::vector<std::string> logged;
  auto o = options();
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  };
  o.start_service = [&](const fs::path& program, std::function<void(std::string)>) -> Result<void> {
    std::lock_guard lock(mutex);
    started_.push_back(program);
    if (!ours->listen()) return fail("address in use");
    return {};
  };
  std::jthread runner([&](std::stop_token stop) { run_tunneld_service(*state_, nullptr, o, stop); });
  ASSERT_TRUE(eventually([&] { return attached() != nullptr; }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(started_.empty());
  }
  service_->stop();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !logged.empty() && logged.back() == "the tunnel service answers";
  }));
  EXPECT_TRUE(std::holds_alternative<ReplyValue>(tunnel_status_reply()));
  runner.request_stop();
  runner.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "the tunnel service not started by this program has left"), logged.end());
}

TEST_F(TunneldStartTest, StopEndsTheSearchWithoutAClient) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  run_tunneld_service(*state_, nullptr, options(), stop.get_token());
  EXPECT_EQ(attached(), nullptr);
}

// The quit steps' limit in the tests below, which only bounds a hang: what they check is what
// reaches the services and what the log says. Their services serve every client at once, as the
// real one does: the keeper's own client, still reconnecting after its run, may take the fresh
// service's connection first, and a service that served one client at a time then never read the
// quit's shutdown (1 run in 10 under ThreadSanitizer on two busy cores).
constexpr auto kQuitLimit = 10s;

// At quit, a tunnel that may be up while the service started here is down is not left behind:
// the service is started once (its start-up sweep removes what is left), asked to end, and
// waited for. Nothing is started when no tunnel may be up, and a running service is left to the
// caller's shutdown request.
TEST_F(TunneldStartTest, QuitRemovesWhatADownServiceLeftBehind) {
  place_service_binary();
  struct Case {
    const char* name;
    bool connect_asked;
    bool service_dies;
    bool handled;
    int starts;
  };
  const Case cases[] = {
      {"down with a tunnel", true, true, true, 2},
      {"down without a tunnel", false, true, true, 1},
      {"running", true, false, false, 1},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ManagedState>(nullptr);
    service_ = std::make_unique<FakeService>(address_);
    service_->serve_clients_at_once();
    std::mutex mutex;
    std::vector<std::function<void(std::string)>> ends;
    std::vector<std::string> logged;
    auto o = options();
    o.restart_first = 30s;  // no restart of its own before the quit
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
      std::lock_guard lock(mutex);
      ends.push_back(ended);
      service_->listen();
      return {};
    };
    service_->set_script([&](const std::string& line) {
      if (line.find(R"("op":"shutdown")") != std::string::npos) {
        std::function<void(std::string)> ended;
        {
          std::lock_guard lock(mutex);
          ended = ends.back();
        }
        std::thread([ended] {
          std::this_thread::sleep_for(50ms);
          ended("exit code: 0");
        }).detach();
      }
      return answer_ok(line);
    });
    TunneldKeeper keeper(o);
    std::jthread runner([&](std::stop_token stop) { keeper.run(*state_, nullptr, stop); });
    ASSERT_TRUE(eventually([&] { return keeper.gate()->client() != nullptr; })) << c.name;
    if (c.connect_asked) (void)keeper.gate()->request(protocol::request::Connect{});
    if (c.service_dies) {
      service_->stop();
      std::lock_guard lock(mutex);
      ends.back()("terminated by signal 9");
    }
    runner.request_stop();
    runner.join();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(keeper.end_tunnel_left_behind(kQuitLimit), c.handled) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kQuitLimit) << c.name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(static_cast<int>(ends.size()), c.starts) << c.name;
    if (c.starts == 2) {
      const auto lines = service_->lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [](const auto& line) { return line.find(R"("op":"shutdown")") != std::string::npos; }))
          << c.name;
      EXPECT_EQ(logged.back(), "the tunnel service removed what was left and ended") << c.name;
    }
    service_->stop();
  }
}

// At quit, a shutdown left unanswered by a service started here (stopped or hung) does not leave
// its tunnel up: the service is ended and, while a tunnel may be up, started once more for its
// start-up sweep and shutdown. A service found running is left alone, with a line saying so.
TEST_F(TunneldStartTest, QuitEndsAServiceThatLeavesTheShutdownUnanswered) {
  place_service_binary();
  struct Case {
    const char* name;
    bool found_running;
    bool connect_asked;
    std::size_t starts;
    std::string last_line;
  };
  const Case cases[] = {
      {"ours, a tunnel up", false, true, 2, "the tunnel service removed what was left and ended"},
      {"ours, no tunnel", false, false, 1, "the tunnel service ended (terminated by signal 9)"},
      {"found running", true, true, 0,
       "the tunnel service did not answer the shutdown; it was not started by this program and is left alone: a "
       "tunnel may be left up"},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ManagedState>(nullptr);
    std::mutex mutex;
    std::vector<std::unique_ptr<FakeService>> services;  // the last one runs
    std::vector<std::function<void(std::string)>> ends;
    std::vector<std::string> logged;
    int ended_by_us = 0;
    // The first service answers a hello and nothing else, as one that hangs later; the fresh one
    // answers everything.
    const auto serve = [&] {
      auto service = std::make_unique<FakeService>(address_);
      service->serve_clients_at_once();
      const bool fresh = !services.empty();
      service->set_script([fresh](const std::string& line) -> std::vector<std::string> {
        if (!fresh && testing::op_of(line) != "hello") return {};
        return answer_ok(line);
      });
      EXPECT_TRUE(service->listen());
      services.push_back(std::move(service));
    };
    auto o = options();
    o.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    o.start_service = [&](const fs::path&, std::function<void(std::string)> ended) -> Result<void> {
      std::lock_guard lock(mutex);
      ends.push_back(std::move(ended));
      serve();
      return {};
    };
    o.end_services = [&] {
      std::function<void(std::string)> ended;
      {
        std::lock_guard lock(mutex);
        ++ended_by_us;
        services.back()->stop();
        ended = ends.back();
      }
      ended("terminated by signal 9");
    };
    if (c.found_running) serve();
    TunneldKeeper keeper(o);
    std::jthread runner([&](std::stop_token stop) { keeper.run(*state_, nullptr, stop); });
    ASSERT_TRUE(eventually([&] { return keeper.gate()->client() != nullptr; })) << c.name;
    if (c.connect_asked) {
      keeper.gate()->request_async(protocol::request::Connect{}, std::chrono::steady_clock::now(), [](TunnelReply) {});
    }
    runner.request_stop();
    runner.join();

    EXPECT_FALSE(keeper.end_tunnel_left_behind(kQuitLimit)) << c.name;  // it runs: the caller asks it first
    const auto started = std::chrono::steady_clock::now();
    keeper.end_unanswering_service(kQuitLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kQuitLimit) << c.name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends.size(), c.starts) << c.name;
    EXPECT_EQ(ended_by_us, c.starts == 2 ? 2 : static_cast<int>(c.starts)) << c.name;
    if (c.starts >= 1) {
      EXPECT_NE(std::find(logged.begin(), logged.end(), "the tunnel service did not answer the shutdown: ending it"),
                logged.end())
          << c.name;
    }
    if (c.starts == 2) {
      const auto lines = services.back()->lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return testing::op_of(l) == "shutdown"; }))
          << c.name;
    }
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(logged.back(), c.last_line) << c.name;
  }
}

}  // namespace
}  // namespace tessaline::desktop
