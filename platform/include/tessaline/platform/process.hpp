#pragma once
// Child processes: each argument passed on its own (never through a shell), output captured or
// inherited, and the exit awaited without holding a worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct ExitStatus {
  std::optional<std::uint32_t> code;  // absent when a signal ended the child
  int signal = 0;
  bool success() const { return code == 0u; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: 1", "exit code: 0xc0000005" when the top bit is set, "terminated by signal 9".
std::string exit_status_text(const ExitStatus& status);

enum class ChildOutput {
  Inherit,  // the child shares our standard streams
  Capture,  // standard output and error are read into ProcessOutput; standard input is empty
};

struct ProcessSpec {
  std::filesystem::path program;  // a full path: nothing is looked up through PATH
  std::vector<std::string> args;
  ChildOutput output = ChildOutput::Inherit;
  // The child gets SIGTERM when the thread that started it ends (set before exec), so it can
  // clean up before it exits. Start such children from a thread that lives as long as the
  // process, such as the main thread.
  bool die_with_parent = false;
  // run_process only: when it passes, the child and everything it started (it leads its own
  // process group) are killed and the child reaped; the call fails with "timed out after 10 s".
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // does not end the child

  int pid() const;
  // Waits for the child to end and reaps it.
  asio::awaitable<Result<ExitStatus>> wait();
  // Asks the child to end at once (SIGKILL here).
  void kill();

 private:
  friend Result<ChildProcess> start_process(const asio::any_io_executor&, const ProcessSpec&);
  friend asio::awaitable<Result<struct ProcessOutput>> run_process(struct ProcessSpec);
  friend void accept_as_pipe_server(const ChildProcess&);
  friend void forget_pipe_server(const ChildProcess&);
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child whose streams are inherited (spec.output must be Inherit).
Result<ChildProcess> start_process(const asio::any_io_executor& executor, const ProcessSpec& spec);

// Runs a child to its end; with Capture its output is returned. When the call is cancelled or
// its time limit passes, the child is killed and reaped before the call returns. On Windows every
// run, with a time limit or not, is in a job of its own, so what the child started ends with it,
// and the whole run ends when this process is ended in the middle of it; here that holds for a
// run with a time limit (its own process group).
asio::awaitable<Result<ProcessOutput>> run_process(ProcessSpec spec);

// The installation's own copy of a system tool ("netsh", "route", "powershell") in the "tools"
// folder beside the running program; the system's search path is never used.
Result<std::filesystem::path> find_tool(std::string_view name);
Result<std::filesystem::path> find_tool_in(const std::filesystem::path& install_dir, std::string_view name);

}  // namespace tessaline::platform
