// Child processes through CreateProcessW: one command line built by the Windows quoting rule,
// only the three standard handles inherited, captured output read over overlapped pipes.
#include "tessaline/platform/process.hpp"

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <fmt/format.h>

#include "pipe_server_check.hpp"
#include "run_output.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/secure_random.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using win::OwnedHandle;

struct CapturePipe {
  OwnedHandle read;   // overlapped, ours
  OwnedHandle write;  // inheritable, the child's
};

// A name nobody can guess and create first: 128 random bits.
std::string capture_pipe_name() {
  std::array<std::uint8_t, 16> bits{};
  fill_random(bits);
  std::string name = "\\\\.\\pipe\\tessaline-child-";
  for (const auto byte : bits) name += fmt::format("{:02x}", byte);
  return name;
}

// Anonymous pipes cannot do overlapped I/O, so each capture is a named pipe instance of its own.
Result<CapturePipe> make_capture_pipe() {
  const std::wstring name = win::to_wide(capture_pipe_name());
  CapturePipe pipe;
  pipe.read = OwnedHandle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                             0, 64 * 1024, 0, nullptr));
  if (!pipe.read.valid()) return fail(last_os_error_text());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  pipe.write = OwnedHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write.valid()) return fail(last_os_error_text());
  return pipe;
}

Result<OwnedHandle> inheritable_copy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return OwnedHandle();  // a standard handle that cannot be passed on is left out
  return OwnedHandle(copy);
}

// A job that ends what it holds when the last handle to it goes, at the latest when we end.
HANDLE new_kill_on_close_job() {
  HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
  if (created) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return created;
}

// The started children that must not outlive us.
HANDLE kill_on_close_job() {
  static HANDLE job = new_kill_on_close_job();
  return job;
}

struct Spawned {
  OwnedHandle process;
  DWORD pid = 0;
  OwnedHandle out, err;  // read ends when captured
  OwnedHandle tree;      // a run's: a job holding the child and what it starts
};

// A run (`as_run`) ends with its whole tree, with or without a time limit; a started process is
// the caller's to end.
Result<Spawned> spawn(const ProcessSpec& spec, bool as_run) {
  const bool in_tree = as_run || spec.time_limit;
  std::vector<std::string> words{spec.program.string()};
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::wstring command_line = win::to_wide(join_command_line(words));

  Spawned spawned;
  OwnedHandle in, out, err;
  if (spec.output == ChildOutput::Capture) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    in = OwnedHandle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!in.valid()) return fail(last_os_error_text());
    auto o = make_capture_pipe();
    if (!o) return std::unexpected(o.error());
    auto e = make_capture_pipe();
    if (!e) return std::unexpected(e.error());
    out = std::move(o->write);
    err = std::move(e->write);
    spawned.out = std::move(o->read);
    spawned.err = std::move(e->read);
  } else {
    in = std::move(*inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE)));
    out = std::move(*inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE)));
    err = std::move(*inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)));
  }

  // Only these handles reach the child, whatever else in the process is inheritable.
  std::vector<HANDLE> inherited;
  for (const auto* handle : {&in, &out, &err})
    if (handle->valid()) inherited.push_back(handle->get());
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return fail(last_os_error_text());
  const bool listed = inherited.empty() ||
                      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = listed && !inherited.empty() ? attributes : nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (startup.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (spec.die_with_parent || in_tree) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION info{};
  const std::wstring program = spec.program.wstring();
  const BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(), flags,
                                        nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return fail(os_error_text(static_cast<int>(error)));
  OwnedHandle thread(info.hThread);
  spawned.process = OwnedHandle(info.hProcess);
  spawned.pid = info.dwProcessId;
  if (in_tree) {
    // The Windows form of a process group: everything the child starts ends with the run, and
    // with us when we are ended in the middle of it.
    spawned.tree = OwnedHandle(new_kill_on_close_job());
    if (spawned.tree.valid()) ::AssignProcessToJobObject(spawned.tree.get(), info.hProcess);
  }
  if (spec.die_with_parent) {
    if (HANDLE job = kill_on_close_job()) ::AssignProcessToJobObject(job, info.hProcess);
  }
  if (spec.die_with_parent || in_tree) ::ResumeThread(info.hThread);
  return spawned;
}

}  // namespace

struct ChildProcess::State {
  asio::any_io_executor executor;
  OwnedHandle process;
  DWORD pid = 0;
  bool reaped = false;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return static_cast<int>(state_->pid); }

void ChildProcess::kill() {
  if (!state_->reaped) ::TerminateProcess(state_->process.get(), 1);
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  State& state = *state_;
  if (state.reaped) co_return fail("the child process was already awaited");
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), state.process.get(), ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
    co_return fail(last_os_error_text());
  asio::windows::object_handle ended(state.executor, copy);
  auto [error] = co_await ended.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return fail(os_error_text(error.value()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(state.process.get(), &code)) co_return fail(last_os_error_text());
  state.reaped = true;
  co_return ExitStatus{code, 0};
}

Result<ChildProcess> start_process(const asio::any_io_executor& executor, const ProcessSpec& spec) {
  if (spec.output != ChildOutput::Inherit) return fail("start_process: output must be inherited");
  auto spawned = spawn(spec, false);
  if (!spawned) return std::unexpected(spawned.error());
  return ChildProcess(std::unique_ptr<ChildProcess::State>(
      new ChildProcess::State{executor, std::move(spawned->process), spawned->pid}));
}

void accept_as_pipe_server(const ChildProcess& child) { win::remember_started_server(child.state_->process.get()); }
void forget_pipe_server(const ChildProcess& child) { win::forget_started_server(child.state_->process.get()); }

namespace {

// How long a run that was ended may take to be seen to end (its output closed, its process gone):
// past that, with its output held open outside its job or a process the system does not end, the
// call stops waiting for it instead of holding its caller for good.
constexpr auto kEndGrace = std::chrono::seconds(5);

OwnedHandle duplicate(HANDLE handle, DWORD access = 0) {
  HANDLE copy = nullptr;
  if (handle == nullptr || !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, access, FALSE,
                                              access == 0 ? DUPLICATE_SAME_ACCESS : 0)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

// What the watch over the run, the collecting branch and the system's wait for the child share.
// Its own copies of the handles keep them valid however late a handler runs.
struct Ending {
  enum class Cause { None, TimeLimit, Cancelled };

  Ending(const asio::any_io_executor& executor, const Spawned& spawned)
      : tree(duplicate(spawned.tree.get())),
        process(duplicate(spawned.process.get())),
        exit(executor, duplicate(spawned.process.get(), SYNCHRONIZE).release()),
        exited(executor, 1) {}

  std::mutex mutex;
  bool reaped = false;
  Cause cause = Cause::None;
  OwnedHandle tree;
  OwnedHandle process;
  asio::windows::object_handle exit;
  // The child's end as the system's wait reports it (true), or the watch giving up on it (false):
  // whichever comes first is what the collecting branch receives.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> exited;

  // The child and everything it started (its job) end now; false when it already had.
  bool end(Cause why) {
    std::lock_guard lock(mutex);
    if (reaped || cause != Cause::None) return false;
    cause = why;
    if (tree.valid()) ::TerminateJobObject(tree.get(), 1);
    ::TerminateProcess(process.get(), 1);
    return true;
  }
  void mark_reaped() {
    std::lock_guard lock(mutex);
    reaped = true;
  }
  bool was_reaped() {
    std::lock_guard lock(mutex);
    return reaped;
  }
  Cause ended_by() {
    std::lock_guard lock(mutex);
    return cause;
  }
};

// Reads and waits to the child's end. A cancellation ends the reads, never the wait: the watch
// ends the child, and either its end or the watch giving up on it ends the wait.
asio::awaitable<Result<ProcessOutput>> collect(Spawned& spawned, std::shared_ptr<Ending> ending) {
  co_await asio::this_coro::throw_if_cancelled(false);
  CapturedText text;
  if (spawned.out.valid()) text = co_await read_captured<asio::windows::stream_handle>(spawned.out.release(), spawned.err.release());
  auto [error, waited] = co_await ending->exited.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  if (error || !waited) co_return fail("the child's end was not seen");
  DWORD code = 0;
  if (!::GetExitCodeProcess(ending->process.get(), &code)) co_return fail(last_os_error_text());
  ending->mark_reaped();
  co_return run_output(ExitStatus{code, 0}, std::move(text));
}

// Ends the child at its time limit or when the call is cancelled, then gives it a while to go,
// looking every few milliseconds (a cancellation reaches this branch only once). When the child
// ends first, this is cancelled and nothing is left to do.
asio::awaitable<void> watch(std::shared_ptr<Ending> ending, std::optional<std::chrono::milliseconds> limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  if (limit) timer.expires_after(*limit);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!ending->end(error ? Ending::Cause::Cancelled : Ending::Cause::TimeLimit)) co_return;
  const auto until = std::chrono::steady_clock::now() + kEndGrace;
  while (::WaitForSingleObject(ending->process.get(), 0) != WAIT_OBJECT_0) {
    if (std::chrono::steady_clock::now() >= until) {
      (void)ending->exited.try_send(std::error_code(), false);
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Left before the child was reaped (a cancellation before the waiting began): end it, and wait
// here for its end.
struct EndUnreaped {
  std::shared_ptr<Ending> ending;
  ~EndUnreaped() {
    if (ending->was_reaped() || !ending->end(Ending::Cause::Cancelled)) return;
    ::WaitForSingleObject(ending->process.get(), 10'000);
  }
};

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_process(ProcessSpec spec) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn(spec, true);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto ending = std::make_shared<Ending>(executor, *spawned);
  EndUnreaped end_unreaped{ending};
  // The system's wait starts before anything can give up on the child.
  ending->exit.async_wait([weak = std::weak_ptr(ending)](std::error_code error) {
    if (auto ending = weak.lock()) (void)ending->exited.try_send(error, true);
  });

  auto first = co_await (collect(*spawned, ending) || watch(ending, spec.time_limit));
  const bool reaped = ending->was_reaped();
  const std::string left = reaped ? "" : "; the child's end was not seen, and it was left";
  switch (ending->ended_by()) {
    case Ending::Cause::TimeLimit:
      co_return fail(timed_out(*spec.time_limit).error().message + left);
    case Ending::Cause::Cancelled:
      co_return fail("cancelled" + left);
    case Ending::Cause::None:
      break;
  }
  if (first.index() != 0) co_return fail("cancelled");
  co_return std::get<0>(std::move(first));
}

Result<std::filesystem::path> find_tool_in(const std::filesystem::path& install_dir, std::string_view name) {
  (void)install_dir;  // Windows carries these tools itself: they come from the system folder
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (length == 0 || length >= system.size()) return fail("cannot find the system folder: " + last_os_error_text());
  system.resize(length);
  // PowerShell lives in a folder of its own under the system folder.
  auto folder = std::filesystem::path(system);
  if (name == "powershell") folder = folder / L"WindowsPowerShell" / L"v1.0";
  auto path = folder / (std::string(name) + ".exe");
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return fail(fmt::format("{} not found in {}", name, path.parent_path().string()));
  return path;
}

}  // namespace tessaline::platform
