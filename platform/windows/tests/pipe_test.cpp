#include "tessaline/platform/pipe.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "../pipe_server_check.hpp"
#include "../wide.hpp"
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

// A line, or empty when the stream ends first; the stream is closed after.
asio::awaitable<std::string> read_line_or_end(PipeStream& stream) {
  asio::streambuf buffer;
  auto [error, n] = co_await asio::async_read_until(stream, buffer, '\n', asio::experimental::as_tuple(asio::use_awaitable));
  std::string line = error ? std::string() : std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  stream.close();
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

// The accept resumes on its caller's executor, a strand here as in the service, whether the
// client came before the wait or during it: the service's list of clients lives on that strand.
TEST(WindowsPipe, AcceptResumesOnTheCallersStrand) {
  for (const bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client before the wait" : "client during the wait");
    const std::string name = test_pipe_name(client_first ? "strand-first" : "strand-during");
    asio::io_context io;
    auto listener = PipeListener::create(io.get_executor(), name);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    auto strand = asio::make_strand(io);
    std::optional<bool> on_strand;
    std::optional<PipeStream> client;
    auto connect = [&]() -> asio::awaitable<void> {
      auto stream = co_await connect_pipe(name);
      if (stream) client.emplace(std::move(*stream));
    };
    auto accept = [&]() -> asio::awaitable<void> {
      auto stream = co_await listener->accept();
      on_strand = stream.has_value() && strand.running_in_this_thread();
    };
    if (client_first) {
      asio::co_spawn(io, connect(), asio::detached);
      io.run();
      io.restart();
      ASSERT_TRUE(client.has_value());
      asio::co_spawn(strand, accept(), asio::detached);
    } else {
      asio::co_spawn(strand, accept(), asio::detached);
      asio::co_spawn(io, connect(), asio::detached);
    }
    io.run();
    ASSERT_TRUE(on_strand.has_value());
    EXPECT_TRUE(*on_strand);
  }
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

// Only SYSTEM and Administrators are in the pipe's access list; everyone else is refused. The
// owner is Administrators whatever the machine's default owner is, read as a client reads it.
TEST(WindowsPipe, AccessListAdmitsOnlySystemAndAdministratorsAndAdministratorsOwnIt) {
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
  const auto facts = win::read_pipe_server_facts(client->native_handle());
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_TRUE(facts->owned_by_administrators);
}

asio::awaitable<void> pause_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(asio::use_awaitable);
}

constexpr int kInstances = 9;

// What the crowd test's server and clients see.
struct Crowd {
  std::size_t served = 0;
  std::string failure;    // the listener's end, if it came
  std::string busy;       // what a client beyond the instances was told
  std::string last_line;  // read by the server from the client after the crowd
};

// Each served client is read to its end, and its instance closed, as a session does.
asio::awaitable<void> serve_one(PipeStream stream, Crowd& crowd) {
  auto line = co_await read_line_or_end(stream);
  if (!line.empty()) crowd.last_line = line;
}

asio::awaitable<void> serve_all(PipeListener& listener, Crowd& crowd) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto stream = co_await listener.accept();
    if (!stream) {
      crowd.failure = stream.error().message;
      co_return;
    }
    ++crowd.served;
    asio::co_spawn(executor, serve_one(std::move(*stream), crowd), asio::detached);
  }
}

asio::awaitable<void> come_as_a_crowd(std::string name, Crowd& crowd) {
  std::vector<PipeStream> connected;
  for (int i = 0; i < kInstances && crowd.failure.empty(); ++i) {
    auto stream = co_await connect_pipe(name);
    if (!stream) {
      crowd.busy = "client " + std::to_string(i) + ": " + stream.error().message;
      co_return;
    }
    connected.push_back(std::move(*stream));
    // The next instance exists only once the server has taken this client.
    while (crowd.served < connected.size() && crowd.failure.empty()) co_await pause_briefly();
  }
  // Every instance is taken: the next two clients find the pipe busy.
  for (int extra = 0; extra < 2; ++extra) {
    auto refused = co_await connect_pipe(name);
    if (refused) co_return;
    crowd.busy = refused.error().message;
  }
  // One client leaves; the next one is served after it.
  connected.front().close();
  for (int attempt = 0; attempt < 1500 && crowd.failure.empty(); ++attempt) {
    auto stream = co_await connect_pipe(name);
    if (stream) {
      co_await asio::async_write(*stream, asio::buffer(std::string("after the crowd\n")), asio::use_awaitable);
      while (crowd.last_line.empty() && crowd.failure.empty()) co_await pause_briefly();
      co_return;
    }
    co_await pause_briefly();
  }
}

// At most 9 instances (the service's 8 places and one more): clients beyond them find the pipe
// busy, as the system says, and once one has left the listener serves the next. It never ends
// because of them.
TEST(WindowsPipe, MoreClientsThanInstancesDoNotEndTheListener) {
  const std::string name = test_pipe_name("busy");
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  Crowd crowd;
  asio::co_spawn(io, serve_all(*listener, crowd), asio::detached);
  asio::co_spawn(io, come_as_a_crowd(name, crowd), [&](std::exception_ptr) { io.stop(); });
  io.run();
  EXPECT_EQ(crowd.failure, "");
  EXPECT_NE(crowd.busy.find("(os error 231)"), std::string::npos) << crowd.busy;
  EXPECT_EQ(crowd.served, kInstances + 1u);
  EXPECT_EQ(crowd.last_line, "after the crowd\n");
}

// Another process already serves the name: the listener does not join it. The first-instance
// flag decides on Windows; Wine does not enforce it, and there the count of instances decides.
TEST(WindowsPipe, ANameAnotherProcessServesIsRefused) {
  const std::string name = test_pipe_name("taken");
  win::OwnedHandle squatter(::CreateNamedPipeW(win::to_wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                                               nullptr));
  ASSERT_TRUE(squatter.valid());
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), name);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().message.rfind("the pipe " + name + " is already served by another process: ", 0), 0u)
      << listener.error().message;
}

// A process started with the limited form of our own token: no longer an elevated administrator
// (the tests run as one, under Wine too). Empty when the system has no such token for us.
win::OwnedHandle start_limited(std::wstring command_line) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &own))
    return {};
  win::OwnedHandle own_token(own);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(own, TokenElevation, &elevation, sizeof elevation, &size)) return {};
  HANDLE source = own;
  win::OwnedHandle linked_token;
  if (elevation.TokenIsElevated) {
    TOKEN_LINKED_TOKEN linked{};
    if (!::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) return {};
    linked_token = win::OwnedHandle(linked.LinkedToken);
    source = linked.LinkedToken;
  }
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(source, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary)) return {};
  win::OwnedHandle primary_token(primary);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring program = helper_program().wstring();
  if (!::CreateProcessAsUserW(primary, program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &info))
    return {};
  ::CloseHandle(info.hThread);
  return win::OwnedHandle(info.hProcess);
}

// A squatter that created the pipe first is not the service: nothing is sent to it, unless this
// program started it.
TEST(WindowsPipe, ClientTalksOnlyToAServerItCanTrust) {
  const std::string name = test_pipe_name("squatter");
  win::OwnedHandle squatter = start_limited(L"helper pipe-server " + win::to_wide(name));
  ASSERT_TRUE(squatter.valid()) << "cannot start a process with a limited token: " << ::GetLastError();
  const auto outcome = [&]() {
    return testing::run_coroutine([&]() -> asio::awaitable<std::string> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int attempt = 0; attempt < 1500; ++attempt) {
        auto stream = co_await connect_pipe(name);
        if (stream) {
          co_await asio::async_write(*stream, asio::buffer(std::string("ping\n")), asio::use_awaitable);
          co_return "answered " + co_await read_line(*stream);
        }
        // Until the squatter's pipe exists, or while its one instance is taken.
        const auto& message = stream.error().message;
        if (message.find("(os error 2)") == std::string::npos && message.find("(os error 231)") == std::string::npos)
          co_return message;
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return std::string("the squatter's pipe never came");
    }());
  };
  const std::string refused = outcome();
  EXPECT_EQ(refused.rfind("tunnel service refused: the pipe's owner is neither LocalSystem nor Administrators, and "
                          "this program did not start its server (process ", 0),
            0u)
      << refused;

  win::remember_started_server(squatter.get());
  EXPECT_EQ(outcome(), "answered pong\n");
  ::TerminateProcess(squatter.get(), 0);
  ::WaitForSingleObject(squatter.get(), 10'000);
}

}  // namespace
}  // namespace tessaline::platform
