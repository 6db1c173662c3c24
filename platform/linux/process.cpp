#include "tessaline/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fd.hpp"
#include "run_output.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

// glibc's <sys/pidfd.h> does not compile as C++ here, so the call goes through syscall.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Marks every descriptor from `first` on close-on-exec (the exec then closes them all, and the
// exec-error pipe still works until then). Async-signal-safe.
void close_descriptors_from(int first) {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, kCloseRangeCloexec) == 0) return;
#endif
  // Older kernels: each descriptor in turn, up to the limit.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) : (1 << 16);
  for (int fd = first; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
  return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Spawned {
  pid_t pid;
  Fd out, err;  // read ends when captured
};

// fork + exec. Between the two only async-signal-safe calls are made. A child with a time limit
// leads its own process group, so that a kill reaches whatever it started too.
Result<Spawned> spawn(const ProcessSpec& spec) {
  std::string program = spec.program.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  bool capture = spec.output == ChildOutput::Capture;
  bool own_group = spec.time_limit.has_value();
  Pipe out, err;
  Fd null_input;
  if (capture) {
    auto o = make_pipe();
    auto e = make_pipe();
    if (!o) return std::unexpected(o.error());
    if (!e) return std::unexpected(e.error());
    out = std::move(*o);
    err = std::move(*e);
    null_input = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return fail(last_os_error_text());
  }
  auto report = make_pipe();  // carries the exec error back; closes on a successful exec
  if (!report) return std::unexpected(report.error());

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(last_os_error_text());
  if (pid == 0) {
    int child_error = 0;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);  // an ignored SIGPIPE would carry over exec
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (own_group) ::setpgid(0, 0);
    if (spec.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (capture && (::dup2(null_input.get(), 0) < 0 || ::dup2(out.write.get(), 1) < 0 || ::dup2(err.write.get(), 2) < 0)) {
      child_error = errno;
    } else {
      // Nothing but the standard streams goes to the child, also not what our own parent left
      // open: the tunnel service runs with full rights.
      close_descriptors_from(3);
      ::execv(argv[0], argv.data());
      child_error = errno;
    }
    [[maybe_unused]] auto written = ::write(report->write.get(), &child_error, sizeof child_error);
    ::_exit(127);
  }

  if (own_group) ::setpgid(pid, pid);  // also here, so a kill right after the fork reaches the group
  report->write = Fd();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_error) {
    int status;
    ::waitpid(pid, &status, 0);
    return fail(os_error_text(child_error));
  }
  return Spawned{pid, std::move(out.read), std::move(err.read)};
}

asio::awaitable<Result<ProcessOutput>> collect(ChildProcess& child, Spawned& spawned) {
  CapturedText text;
  if (spawned.out) text = co_await read_captured<asio::posix::stream_descriptor>(spawned.out.release(), spawned.err.release());
  auto status = co_await child.wait();
  co_return run_output(std::move(status), std::move(text));
}

template <typename F>
struct AtScopeExit {
  F f;
  ~AtScopeExit() { f(); }
};
template <typename F>
AtScopeExit(F) -> AtScopeExit<F>;

}  // namespace

struct ChildProcess::State {
  asio::any_io_executor executor;
  pid_t pid = -1;
  bool reaped = false;
  ~State() {
    // Nobody waits any more: reap the child when it has already ended, else leave it running.
    if (!reaped && pid > 0) {
      int status;
      ::waitpid(pid, &status, WNOHANG);
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_->pid; }

void ChildProcess::kill() {
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  State& state = *state_;
  if (state.reaped) co_return fail("the child process was already awaited");
  int pidfd = open_pidfd(state.pid);
  if (pidfd >= 0) {
    asio::posix::stream_descriptor readable(state.executor, pidfd);
    auto [error] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return fail(os_error_text(error.value()));
  }
  // Without pidfd (old kernels) the child is polled; also reaps after the pidfd woke us.
  asio::steady_timer timer(state.executor);
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(state.pid, &status, WNOHANG);
    if (done == state.pid) {
      state.reaped = true;
      co_return decode_status(status);
    }
    if (done < 0 && errno != EINTR) co_return fail(last_os_error_text());
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Result<ChildProcess> start_process(const asio::any_io_executor& executor, const ProcessSpec& spec) {
  if (spec.output != ChildOutput::Inherit) return fail("start_process: output must be inherited");
  auto spawned = spawn(spec);
  if (!spawned) return std::unexpected(spawned.error());
  return ChildProcess(std::unique_ptr<ChildProcess::State>(new ChildProcess::State{executor, spawned->pid}));
}

asio::awaitable<Result<ProcessOutput>> run_process(ProcessSpec spec) {
  // The child's exit, its output and its limit are awaited together, and their completions touch
  // one cancellation state: on one strand they never run at once on two of the caller's threads.
  auto run = [](ProcessSpec spec) -> asio::awaitable<Result<ProcessOutput>> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto spawned = spawn(spec);
    if (!spawned) co_return std::unexpected(spawned.error());
    ChildProcess child(std::unique_ptr<ChildProcess::State>(new ChildProcess::State{executor, spawned->pid}));
    // Left before the child was reaped (time limit, cancellation): end it, and what it started,
    // now. After SIGKILL the blocking reap is short.
    AtScopeExit end_child{[&] {
      ChildProcess::State& state = *child.state_;
      if (state.reaped) return;
      ::kill(spec.time_limit ? -state.pid : state.pid, SIGKILL);
      int status;
      while (::waitpid(state.pid, &status, 0) < 0 && errno == EINTR) {
      }
      state.reaped = true;
    }};
    if (!spec.time_limit) co_return co_await collect(child, *spawned);

    asio::steady_timer limit(executor);
    limit.expires_after(*spec.time_limit);
    auto first = co_await (collect(child, *spawned) || limit.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return timed_out(*spec.time_limit);
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run(std::move(spec)), asio::use_awaitable);
}

Result<std::filesystem::path> find_tool_in(const std::filesystem::path& install_dir, std::string_view name) {
  auto path = install_dir / "tools" / std::string(name);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return fail(fmt::format("{} not found in {}", name, (install_dir / "tools").string()));
  }
  return path;
}

}  // namespace tessaline::platform
