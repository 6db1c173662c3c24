#pragma once
// Runs the real tessaline-tunneld with the stand-in tools in record mode, a private ProgramData
// and a private socket address, and talks to it as a client over the socket.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/service_under_test.hpp"

namespace tessaline::e2e {

// Bounds what a test does not measure: a busy machine under a sanitizer is slow.
inline constexpr std::chrono::milliseconds kPatience{90000};

// The service in a private folder; ended with SIGKILL unless the test ended it.
class TunneldUnderTest : public ServiceUnderTest {
 public:
  TunneldUnderTest(const fs::path& program, const std::string& tag)
      : ServiceUnderTest(fs::temp_directory_path() / ("tunneld-e2e-" + tag + "-" + std::to_string(::getpid())),
                         "@tessaline-e2e-" + tag + "-" + std::to_string(::getpid()), {program.string(), "run"}) {
    fs::remove_all(root);
    fs::create_directories(root / "standin");
    scenario("handshake=now\nrx=100\ntx=200\n");
    start();
  }

  // Ends the service at once, as a crash would, and starts it again on the same machine state.
  void restart_after_kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    wait_until_the_name_is_free();
    start();
  }

  // A tool the killed service had just forked holds its socket until it runs or dies: on a busy
  // machine the next start would find the name in use.
  void wait_until_the_name_is_free() const {
    if (!pipe.starts_with('@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = pipe.substr(1);
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
      ::close(probe);
      if (free) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~TunneldUnderTest() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The stand-in tunnel services end by themselves once their records are gone. A stand-in tool
    // the service started just before it was killed may still write its state for a moment.
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::error_code error;
    while (fs::remove_all(root, error), error && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::vector<std::string> calls() const { return read_lines(root / "standin" / "calls.log"); }
  fs::path tunnels_dir() const { return root / "data" / "Tessaline" / "tunnels"; }
  // Waits up to the limit for the log to hold the text: a line may be written just after a client
  // has heard of the change it describes.
  bool log_holds(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs a second service on the same machine state and pipe address while this one runs, and
  // waits up to the limit for its exit; returns the exit status. Its standard error goes to
  // stderr-second.txt.
  std::optional<int> run_second_instance(std::chrono::milliseconds limit) const {
    const pid_t second = spawn(root / "stderr-second.txt");
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(second, &status, WNOHANG) == second) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    return std::nullopt;
  }
};

}  // namespace tessaline::e2e
