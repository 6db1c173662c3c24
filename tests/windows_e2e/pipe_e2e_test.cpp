// tessaline-tunneld.exe under Wine and its pipe: clients beyond the pipe's instances never end
// the service, and a second service on the same pipe ends at once with a clear error.
#include <gtest/gtest.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

constexpr std::size_t kInstances = 8;  // the pipe's instances, each client holding one

bool still_running(int pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

// A session that has said hello and been answered.
asio::awaitable<std::unique_ptr<Session>> greeted_session(asio::io_context& io, std::string pipe) {
  auto session = std::make_unique<Session>(io);
  if (!co_await session->open(pipe)) co_return nullptr;
  co_await session->send(1, protocol::request::Hello{});
  if ((co_await session->read_until_line_with(R"("op":"hello")")).empty()) co_return nullptr;
  co_return session;
}

TEST(WindowsTunneld, MoreClientsThanThePipeTakesDoNotEndTheService) {
  const fs::path data = own_data_folder("crowd");
  const std::string pipe = own_pipe("crowd");

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  std::size_t greeted = 0;
  std::string busy;
  bool greeted_after = false;
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < kInstances; ++i) {
      auto session = co_await greeted_session(io, pipe);
      if (!session) co_return;
      sessions.push_back(std::move(session));
      ++greeted;
    }
    // Every instance is held: one more client finds the pipe busy.
    auto refused = co_await platform::connect_pipe(pipe);
    busy = refused ? std::string("connected") : refused.error().message;
    // One leaves, and the next client is served.
    sessions.erase(sessions.begin());
    greeted_after = co_await greeted_session(io, pipe) != nullptr;
  }, [&](std::exception_ptr) { limit.cancel(); });
  io.run();

  const bool running = still_running(service->pid());
  service->kill();
  EXPECT_EQ(greeted, kInstances);
  EXPECT_NE(busy.find("(os error 231)"), std::string::npos) << busy;
  EXPECT_TRUE(greeted_after);
  EXPECT_TRUE(running) << "the service ended";
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

TEST(WindowsTunneld, ASecondServiceOnTheSamePipeEndsWithAClearError) {
  const fs::path data = own_data_folder("second");
  const std::string pipe = own_pipe("second");

  asio::io_context io;
  auto first = start_tunneld(io);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::optional<Result<platform::ProcessOutput>> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!(co_await greeted_session(io, pipe))) co_return;
    platform::ProcessSpec again = tunneld_run_spec();
    again.output = platform::ChildOutput::Capture;
    again.time_limit = kPatience;
    second = co_await platform::run_process(again);
  }, asio::detached);
  io.run();

  first->kill();
  ASSERT_TRUE(second.has_value()) << "the first service never answered";
  ASSERT_TRUE(second->has_value()) << (*second).error().message;
  EXPECT_EQ((*second)->status.code, 1u);
  EXPECT_NE((*second)->err.find("pipe server exited with error: the pipe " + pipe +
                                " is already served by another process: "),
            std::string::npos)
      << (*second)->err;
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
