/*
 * Starts the service as a child process and talks to it from the test's own thread.
 * ServiceTest::SetUp gives each test a fresh folder and pipe address; env() turns those into the
 * variables that ServiceProcess lays over the inherited environment. connect and exchange each
 * spawn a coroutine on the caller's io_context, run it to the end or a time limit, then restart
 * the context so the next call can reuse it. ServiceProcess kills and reaps a child that wait_exit
 * did not see exit.
 */
#pragma once
// Runs the built tessaline-tunneld as a child with its own ProgramData folder and pipe address,
// standard error in a file, and talks to it over the pipe.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tessaline/platform/pipe.hpp"

extern char** environ;

namespace tessaline::tunneld::testing_support {

// A file that cannot be opened gives an empty string rather than an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceProcess {
 public:
  ServiceProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                 const std::filesystem::path& stderr_file, const std::filesystem::path& stdout_file = "/dev/null") {
    std::vector<std::string> environment;
    // Inherited variables are kept unless env overrides them. NO_COLOR and TESSALINE_LOG are
    // always dropped, so the child sees them only when a test passes them in env.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (!env.contains(name) && name != "NO_COLOR" && name != "TESSALINE_LOG") environment.push_back(entry);
    }
    for (auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into the strings of environment and args, which live until the
    // constructor returns, after posix_spawn.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does no PATH lookup, so argv[0] must be the program's full path.
    args.insert(args.begin(), TUNNELD_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child and truncated, so each run starts with empty
    // output files.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() {
    // A child already reaped by wait_exit is left alone; otherwise it is killed and waited for so
    // no zombie remains.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send_signal(int signal) const { ::kill(pid_, signal); }

  // The exit code, or nothing when it still runs after the time limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs, so this polls every 10 ms until the
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal maps to 128 plus the signal, as shells do: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The test's name as one folder name: a parameterised one holds "/".
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      // "FilterAndColoursFromTheEnvironment/2" becomes "FilterAndColoursFromTheEnvironment_2".
      if (c == '/') c = '_';
    }
    return name;
  }
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; remove_all clears what an earlier
    // run with the same id left.
    dir_ = std::filesystem::temp_directory_path() / ("tessaline-service-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    address_ = "@tessaline-service-test-" + std::to_string(::getpid()) + "-" + test_name();
  }
  void TearDown() override {
    // A stand-in tool the killed service had started may still be finishing its write.
    std::error_code error;
    // Up to 100 attempts 50 ms apart, about 5 s; a final error is ignored.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::remove_all(dir_, error);
      if (!error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // emplace never overwrites, so a value the caller put in extra wins over these defaults.
    extra.emplace("ProgramData", (dir_ / "pd").string());
    extra.emplace("TESSALINE_PIPE", address_);
    extra.emplace("TESSALINE_WORKER_THREADS", "2");
    return extra;
  }

  std::filesystem::path log_file() { return dir_ / "pd" / "Tessaline" / "tunneld.log"; }

  // Connects, retrying while the service starts (slowly on a loaded machine).
  std::optional<platform::PipeStream> connect(asio::io_context& io) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      std::optional<platform::PipeStream> stream;
      // The by-reference captures stay valid because io.run() below returns only once this
      // coroutine has finished.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await platform::connect_pipe(address_);
        if (r) stream.emplace(std::move(*r));
      }, asio::detached);
      io.run();
      // run() leaves the context stopped; without restart the next run would return at once.
      io.restart();
      if (stream) return stream;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }

  // Sends the lines and reads `count` answer lines.
  std::vector<std::string> exchange(asio::io_context& io, platform::PipeStream& stream, const std::string& lines,
                                    std::size_t count) {
    std::vector<std::string> answers;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(stream, asio::buffer(lines), asio::use_awaitable);
      std::string buffer;
      while (answers.size() < count) {
        auto [error, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        if (error) break;
        // n counts the newline, so n - 1 drops it; bytes after it stay in buffer for the next
        // line.
        answers.push_back(buffer.substr(0, n - 1));
        buffer.erase(0, n);
      }
    }, asio::detached);
    // The 10 s limit bounds a read that never ends; fewer than count answers are returned then.
    io.run_for(std::chrono::seconds(10));
    io.restart();
    return answers;
  }

  // Waits until the file holds the text.
  bool wait_for_text(const std::filesystem::path& file, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so text written during the final sleep still counts.
    return read_file(file).find(text) != std::string::npos;
  }

  std::filesystem::path dir_;
  std::string address_;
};

}  // namespace tessaline::tunneld::testing_support
