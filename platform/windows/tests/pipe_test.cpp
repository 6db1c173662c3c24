#include "tessaline/platform/pipe.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <gtest/gtest.h>

#include <thread>

#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "tessaline/platform/process.hpp"
#include "test_support.hpp"

namespace tessaline::platform {
namespace {

using testing::helper_program;

std::string test_pipe_name(const char* tag) {
  return "\\\\.\\pipe\\tessaline-test-" + std::string(tag) + "-" + std::to_string(::GetCurrentProcessId());
}

asio::awaitable<std::string> read_line(PipeStream& stream) {
  asio::streambuf buffer;
  co_await asio::async_read_until(stream, buffer, '\n', asio::use_awaitable);
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  co_return line;
}

// A client in another process writes a line and reads the server's answer.
TEST(WindowsPipe, ServesAClientInAnotherProcess) {
  const std::string name = test_pipe_name("echo");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  std::string request;
  auto server = [&]() -> asio::awaitable<void> {
    auto stream = co_await listener->accept();
    if (!stream) co_return;
    request = co_await read_line(*stream);
    co_await asio::async_write(*stream, asio::buffer(std::string("pong\n")), asio::use_awaitable);
  };
  asio::co_spawn(io, server(), asio::detached);
  ProcessSpec spec;
  spec.program = helper_program();
  spec.args = {"pipe-client", name};
  spec.output = ChildOutput::Capture;
  auto client = asio::co_spawn(io, run_process(spec), asio::use_future);
  io.run();
  const auto ran = client.get();
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(request, "ping\n");
  EXPECT_EQ(ran->out.substr(0, 4), "pong") << ran->out;
}

// In-process client through connect_pipe, both directions.
TEST(WindowsPipe, ConnectPipeTalksBothWays) {
  const std::string name = test_pipe_name("both");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  std::string at_server, at_client;
  auto server = [&]() -> asio::awaitable<void> {
    auto stream = co_await listener->accept();
    if (!stream) co_return;
    at_server = co_await read_line(*stream);
    co_await asio::async_write(*stream, asio::buffer(std::string("world\n")), asio::use_awaitable);
  };
  auto client = [&]() -> asio::awaitable<void> {
    auto stream = co_await connect_pipe(name);
    if (!stream) co_return;
    co_await asio::async_write(*stream, asio::buffer(std::string("hello\n")), asio::use_awaitable);
    at_client = co_await read_line(*stream);
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  EXPECT_EQ(at_server, "hello\n");
  EXPECT_EQ(at_client, "world\n");
}

// A probe connects and closes before the server waits for it: the listener goes on and serves
// the next client (the system reports the probe's instance as "being closed").
TEST(WindowsPipe, AClientThatCameAndWentBeforeTheWaitDoesNotEndTheListener) {
  const std::string name = test_pipe_name("probe");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  std::string at_server, failure;
  auto probe_then_talk = [&]() -> asio::awaitable<void> {
    auto probe = co_await connect_pipe(name);
    if (!probe) co_return;
    probe->close();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await listener->accept();
      if (!stream) {
        failure = stream.error().message;
        co_return;
      }
      at_server = co_await read_line(*stream);
    }, asio::detached);
    // Until the server has freed the probe's instance the pipe is busy, as the system says.
    asio::steady_timer pause(io);
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto client = co_await connect_pipe(name);
      if (client) {
        co_await asio::async_write(*client, asio::buffer(std::string("after the probe\n")), asio::use_awaitable);
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(io, probe_then_talk(), asio::detached);
  asio::steady_timer limit(io, std::chrono::seconds(60));  // bounds only a failing run
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  while (at_server.empty() && failure.empty() && !io.stopped()) io.run_one();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(at_server, "after the probe\n");
}

TEST(WindowsPipe, MissingPipeFailsAtOnce) {
  const std::string error = testing::run_coroutine([]() -> asio::awaitable<std::string> {
    auto connected = co_await connect_pipe(test_pipe_name("absent"));
    co_return connected ? std::string("connected") : connected.error().message;
  }());
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// Only SYSTEM and Administrators are in the pipe's access list; everyone else is refused.
TEST(WindowsPipe, AccessListAdmitsOnlySystemAndAdministrators) {
  const std::string name = test_pipe_name("acl");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  std::optional<PipeStream> client;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connect_pipe(name);
    if (connected) client.emplace(std::move(*connected));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(client.has_value());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client->native_handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &ace->SidStart;
    EXPECT_TRUE(is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid)) << i;
  }
  ::LocalFree(descriptor);
}

// At most 8 instances: with 7 clients connected the listener cannot make the 9th instance
// after the 8th client, and reports the system's "all pipe instances are busy".
TEST(WindowsPipe, EighthClientExhaustsTheInstances) {
  const std::string name = test_pipe_name("busy");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  std::vector<PipeStream> served, clients;
  std::string failure;
  auto server = [&]() -> asio::awaitable<void> {
    while (true) {
      auto stream = co_await listener->accept();
      if (!stream) {
        failure = stream.error().message;
        co_return;
      }
      served.push_back(std::move(*stream));
    }
  };
  auto connect_all = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) {
      auto stream = co_await connect_pipe(name);
      if (!stream) co_return;
      clients.push_back(std::move(*stream));
      // The next instance exists only once the server has taken this client.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (served.size() < clients.size() && failure.empty()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, connect_all(), asio::detached);
  io.run();
  EXPECT_EQ(served.size(), 7u);
  EXPECT_NE(failure.find("(os error 231)"), std::string::npos) << failure;
}

}  // namespace
}  // namespace tessaline::platform
