#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
    o.start_service = [this](const fs::path& program) -> Result<void> {
      started_.push_back(program);
      if (on_start_) on_start_();
      return {};
    };
    o.probe_count = 5;
    o.probe_interval = 20ms;
    o.late_retry_first = 50ms;
    o.late_retry_max = 100ms;
    // Answered at once; a caller gives up unwritten requests, so a loaded machine needs room.
    o.client = {.reply_wait = 20s, .reopen_delay = 50ms};
    return o;
  }

  void place_service_binary() { std::ofstream(folder_ / "tessaline-tunneld") << "#!/bin/sh\n"; }

  std::string address_;
  std::unique_ptr<FakeService> service_;
  fs::path folder_;
  std::shared_ptr<ManagedState> state_;
  std::vector<fs::path> started_;
  std::function<void()> on_start_;
};

TEST_F(TunneldStartTest, RunningServiceIsGreetedAndNotStarted) {
  service_->set_script(answer_ok);
  ASSERT_TRUE(service_->listen());
  connect_tunneld(*state_, nullptr, options());
  EXPECT_TRUE(started_.empty());
  ASSERT_NE(state_->tunneld(), nullptr);
  ASSERT_TRUE(service_->wait_for_lines(1));
  EXPECT_EQ(service_->lines().at(0), R"({"kind":"request","request_id":1,"request":{"op":"hello"}})");
}

TEST_F(TunneldStartTest, AbsentServiceIsStartedFromTheProgramFolder) {
  place_service_binary();
  service_->set_script(answer_ok);
  on_start_ = [&] { ASSERT_TRUE(service_->listen()); };
  connect_tunneld(*state_, nullptr, options());
  ASSERT_EQ(started_, std::vector<fs::path>{folder_ / "tessaline-tunneld"});
  EXPECT_NE(state_->tunneld(), nullptr);
}

TEST_F(TunneldStartTest, SilentHelloStillRegistersAfterItsWait) {
  ASSERT_TRUE(service_->listen());  // reads, never answers
  auto o = options();
  o.client.reply_wait = 300ms;
  auto started = std::chrono::steady_clock::now();
  connect_tunneld(*state_, nullptr, o);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(state_->tunneld(), nullptr);
}

TEST_F(TunneldStartTest, StartFailures) {
  auto o = options();
  EXPECT_EQ(ensure_tunneld_running(o).error().message,
            "tunneld binary not found next to GUI at " + (folder_ / "tessaline-tunneld").string());
  EXPECT_TRUE(started_.empty());

  place_service_binary();
  o.start_service = [](const fs::path&) -> Result<void> { return fail("No such file or directory (os error 2)"); };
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
  connect_tunneld(*state_, nullptr, options());
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_NE(state_->tunneld(), nullptr);
  ASSERT_TRUE(service_->wait_for_lines(1));
  EXPECT_EQ(testing::request_id_of(service_->lines().at(0)), 1u);
}

TEST_F(TunneldStartTest, WithoutTheServiceProgramTunnelCommandsAreRefusedAsUnmanaged) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  connect_tunneld(*state_, nullptr, options(), stop.get_token());
  EXPECT_TRUE(started_.empty());

  auto handler = commands::invoke_handler({state_, nullptr, [](commands::Task task) { std::thread(task).detach(); }});
  std::promise<InvokeReply> replied;
  InvokeMessage message{"tunnel_status", "{}", "main", [&](InvokeReply reply) { replied.set_value(std::move(reply)); }};
  ASSERT_TRUE(handler(message));
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto reply = future.get();
  ASSERT_TRUE(std::holds_alternative<ReplyFrameworkError>(reply));
  EXPECT_TRUE(std::get<ReplyFrameworkError>(reply).text.starts_with("state not managed for field `tunneld`"))
      << std::get<ReplyFrameworkError>(reply).text;
}

TEST_F(TunneldStartTest, StopEndsTheSearchWithoutAClient) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  connect_tunneld(*state_, nullptr, options(), stop.get_token());
  EXPECT_EQ(state_->tunneld(), nullptr);
}

}  // namespace
}  // namespace tessaline::desktop
