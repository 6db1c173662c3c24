// tessaline-tunneld.exe under Wine and its pipe: clients beyond its places never end the service,
// and a second service on the same pipe ends at once with a clear error.
#include <gtest/gtest.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

constexpr std::size_t kPlaces = 8;  // the service's places, each client holding one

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
  if (!co_await session->send(1, protocol::request::Hello{})) co_return nullptr;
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
  bool extra_greeted = true;
  bool greeted_after = false;
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      auto session = co_await greeted_session(io, pipe);
      if (!session) co_return;
      sessions.push_back(std::move(session));
      ++greeted;
    }
    // Every place is held by a client that reads: one more client is turned away unanswered.
    extra_greeted = co_await greeted_session(io, pipe) != nullptr;
    // One leaves, and the next client is served once the server has seen it go (until then it
    // is turned away, and tries again as the desktop program does).
    sessions.erase(sessions.begin());
    asio::steady_timer pause(io);
    for (const auto until = std::chrono::steady_clock::now() + kPatience;
         !greeted_after && std::chrono::steady_clock::now() < until;) {
      greeted_after = co_await greeted_session(io, pipe) != nullptr;
      pause.expires_after(100ms);
      if (!greeted_after) co_await pause.async_wait(asio::use_awaitable);
    }
  }, [&](std::exception_ptr) { limit.cancel(); });
  io.run();

  const bool running = still_running(service->pid());
  service->kill();
  EXPECT_EQ(greeted, kPlaces);
  EXPECT_FALSE(extra_greeted);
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
