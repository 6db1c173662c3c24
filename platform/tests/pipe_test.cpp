#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tessaline/platform/pipe.hpp"

namespace tessaline::platform {
namespace {

std::string unique_address() {
  static std::atomic<int> counter{0};
  return "@tessaline-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Runs the body (and whatever else the loop has) until the body has its result. A body still
// waiting after the limit fails the test instead of hanging it.
template <class F>
auto run(asio::io_context& io, F&& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  using T = typename decltype(body())::value_type;
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await body()); }, asio::detached);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!result && !io.stopped() && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  if (!result) throw std::runtime_error("no result within " + std::to_string(limit.count()) + " s");
  io.restart();
  return std::move(*result);
}

// The server echoes one line back to the first client that sends one (a stale-socket probe may
// connect and leave before it).
asio::awaitable<void> echo_once(PipeListener& listener) {
  while (true) {
    auto stream = co_await listener.accept();
    if (!stream) co_return;
    std::string line;
    auto [error, n] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(line), '\n',
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (error) continue;
    co_await asio::async_write(*stream, asio::buffer(line), asio::use_awaitable);
    co_return;
  }
}

asio::awaitable<std::string> ask(std::string address, std::string line) {
  auto stream = co_await connect_pipe(address);
  if (!stream) co_return "connect failed: " + stream.error().message;
  co_await asio::async_write(*stream, asio::buffer(line), asio::use_awaitable);
  std::string answer;
  co_await asio::async_read_until(*stream, asio::dynamic_buffer(answer), '\n', asio::use_awaitable);
  co_return answer;
}

TEST(PipeAddress, ComesFromTheEnvironmentOrTheDefault) {
  ::unsetenv("TESSALINE_PIPE");
  EXPECT_EQ(pipe_address(), "@tessaline-tunnel");
  ::setenv("TESSALINE_PIPE", "/run/x.sock", 1);
  EXPECT_EQ(pipe_address(), "/run/x.sock");
  ::unsetenv("TESSALINE_PIPE");
}

class PipeAddresses : public testing::TestWithParam<bool> {
 protected:
  std::string address() {
    if (!GetParam()) return unique_address();
    dir_ = std::filesystem::temp_directory_path() / ("tessaline-pipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    return (dir_ / "tunnel.sock").string();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_P(PipeAddresses, SecondServerFailsWhileTheFirstKeepsServing) {
  asio::io_context io;
  auto addr = address();
  auto first = PipeListener::create(io.get_executor(), addr);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  auto second = PipeListener::create(io.get_executor(), addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("(os error 98)"), std::string::npos) << second.error().message;

  asio::co_spawn(io, echo_once(*first), asio::detached);
  EXPECT_EQ(run(io, [&] { return ask(addr, "ping\n"); }), "ping\n");
}

INSTANTIATE_TEST_SUITE_P(AbstractAndPath, PipeAddresses, testing::Values(false, true));

TEST(PipePath, StaleSocketFileOfADeadServerIsTakenOver) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-stale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto addr = (dir / "s.sock").string();
  {
    // A server that died leaves its socket file behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, addr.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), addr);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  asio::co_spawn(io, echo_once(*listener), asio::detached);
  EXPECT_EQ(run(io, [&] { return ask(addr, "hi\n"); }), "hi\n");
  std::filesystem::remove_all(dir);
}

// Another server holds the name's lock and has bound the path, but does not listen yet: to a
// probe the path looks stale, yet it is not taken from that server.
TEST(PipePath, APathBoundButNotYetListeningIsLeftToItsServer) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-binding-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto addr = (dir / "s.sock").string();
  int lock = ::open((addr + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, addr.c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  asio::io_context io;
  auto listener = PipeListener::create(io.get_executor(), addr);
  ASSERT_FALSE(listener.has_value());
  EXPECT_NE(listener.error().message.find("(os error 98)"), std::string::npos) << listener.error().message;

  // The path is still the other server's: once it listens, clients reach it there.
  ASSERT_EQ(::listen(other, 1), 0);
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(client);
  ::close(other);
  ::close(lock);
  std::filesystem::remove_all(dir);
}

TEST(PipePeer, ClientOfAnotherUserIsRefusedAndTheServerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  asio::io_context io;
  auto addr = unique_address();
  auto listener = PipeListener::create(io.get_executor(), addr);
  ASSERT_TRUE(listener.has_value());

  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // never outlives the test
    if (::setuid(65534) != 0) ::_exit(3);
    asio::io_context client_io;
    bool connected = run(client_io, [&] { return connect_pipe(addr); }).has_value();
    ::_exit(connected ? 0 : 4);
  }
  auto refused = run(io, [&] { return listener->accept(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PipeAcceptError::Kind::PeerRefused);
  int status = 0;
  ::waitpid(child, &status, 0);

  asio::co_spawn(io, echo_once(*listener), asio::detached);
  EXPECT_EQ(run(io, [&] { return ask(addr, "still here\n"); }), "still here\n");
}

TEST(PipePeer, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  auto addr = unique_address();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // never outlives the test
    if (::setuid(65534) != 0) ::_exit(3);
    asio::io_context server_io;
    auto listener = PipeListener::create(server_io.get_executor(), addr);
    char c = listener ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);  // a child that ends early is then an end of file, not a wait forever
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  asio::io_context io;
  auto result = run(io, [&] { return connect_pipe(addr); });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("65534"), std::string::npos) << result.error().message;
}

TEST(PipeSockets, AreCloseOnExec) {
  asio::io_context io;
  auto addr = unique_address();
  auto listener = PipeListener::create(io.get_executor(), addr);
  ASSERT_TRUE(listener.has_value());
  std::optional<PipeStream> server_side;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await listener->accept();
    if (r) server_side.emplace(std::move(*r));
  }, asio::detached);
  auto client = run(io, [&] { return connect_pipe(addr); });
  ASSERT_TRUE(client.has_value());
  io.run();
  ASSERT_TRUE(server_side.has_value());
  EXPECT_TRUE(::fcntl(client->native_handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(server_side->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(PipeListener, RunningOutOfDescriptorsPausesInsteadOfFailing) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a listener that never accepts ends the child, not the test run
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    asio::io_context io;
    auto addr = unique_address();
    auto listener = PipeListener::create(io.get_executor(), addr);
    std::optional<PipeStream> client;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await connect_pipe(addr);
      if (r) client.emplace(std::move(*r));
    }, asio::detached);
    // UBSan's vptr check reads the vtable of a type it has not met yet through a pipe; with no
    // descriptor left that read fails and it reports a sound timer queue as an "invalid vptr".
    // A timer wait while descriptors are free lets it meet the timer types first.
    asio::steady_timer warm_up(io, std::chrono::milliseconds(1));
    warm_up.async_wait([](asio::error_code) {});
    io.run();
    io.restart();
    std::vector<int> spare;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
    asio::steady_timer release(io, std::chrono::milliseconds(250));
    release.async_wait([&](asio::error_code) {
      for (int fd : spare) ::close(fd);
    });
    bool accepted = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { accepted = (co_await listener->accept()).has_value(); },
                   asio::detached);
    io.run();
    ::_exit(listener && client && accepted && !spare.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(PipeConnect, NobodyListeningIsAnOsError) {
  asio::io_context io;
  auto result = run(io, [&] { return connect_pipe(unique_address()); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace tessaline::platform
