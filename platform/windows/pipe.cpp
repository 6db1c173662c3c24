// The tunnel service's named pipe: byte mode, overlapped, at most 9 instances, local clients only,
// and a security descriptor that admits only SYSTEM and Administrators. The client checks who the
// server is before it sends anything.
#include "tessaline/platform/pipe.hpp"

#include <sddl.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "pipe_server_check.hpp"
#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

// The server's 8 places and one more: a client beyond them still reaches the server, which may
// give it the place of a client that does not read.
constexpr DWORD kMaxInstances = 9;
constexpr DWORD kInBufferBytes = 65536;
// Nothing is held toward the client: a write ends only once the client has read it, so a write
// still under way is what the client has not read (a pipe keeps no count of it).
constexpr DWORD kOutBufferBytes = 0;
// Full access for SYSTEM and the Administrators group only, nothing inherited. The system's
// default descriptor would let every user of the machine drive the service. The owner is set,
// not left to the machine's default-owner policy: clients trust the pipe by its owner.
constexpr const wchar_t* kPipeSecurity = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~SecurityDescriptor() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

struct InstanceError {
  DWORD code = 0;
  std::string message;
};

std::expected<PipeStream, InstanceError> create_instance(const asio::any_io_executor& executor,
                                                          const std::wstring& name, bool first) {
  SecurityDescriptor security;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &security.descriptor,
                                                              nullptr)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(InstanceError{code, os_error_text(static_cast<int>(code))});
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor, FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  win::OwnedHandle handle(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, kMaxInstances, kOutBufferBytes,
                                             kInBufferBytes, 0, &attributes));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    return std::unexpected(InstanceError{code, os_error_text(static_cast<int>(code))});
  }
  if (first) {
    // The first-instance flag refuses a name that another process already serves; Wine does not
    // enforce it, so the count of instances decides as well: ours must be the only one.
    DWORD instances = 0;
    if (::GetNamedPipeHandleStateW(handle.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) && instances > 1)
      return std::unexpected(InstanceError{ERROR_ACCESS_DENIED, os_error_text(ERROR_ACCESS_DENIED)});
  }
  std::error_code error;
  PipeStream stream(executor);
  stream.assign(handle.get(), error);
  if (error) return std::unexpected(InstanceError{static_cast<DWORD>(error.value()), os_error_text(error.value())});
  handle.release();
  return stream;
}

// Errors of a new instance that pass: every instance is taken by a client, or the system is
// short of memory for a moment. Clients must not be able to end the server.
bool passes(DWORD code) {
  switch (code) {
    case ERROR_PIPE_BUSY:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

constexpr auto kRetryPause = std::chrono::milliseconds(100);

// ConnectNamedPipe on an overlapped instance, completed through the I/O completion port. The
// handler goes to the operation as it is: a wrapper would hide its executor, and the caller would
// resume on whichever thread took the completion, outside its strand.
template <class Token>
auto async_wait_for_client(PipeStream& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr operation(pipe.get_executor(), std::move(handler));
        const BOOL connected = ::ConnectNamedPipe(pipe.native_handle(), operation.get());
        const DWORD error = ::GetLastError();
        if (!connected && error == ERROR_IO_PENDING) {
          operation.release();
        } else if (!connected && error == ERROR_PIPE_CONNECTED) {
          operation.complete(std::error_code(), 0);  // the client came before the wait
        } else if (!connected) {
          operation.complete(std::error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
        } else {
          operation.release();
        }
      },
      token);
}

}  // namespace

std::string pipe_address() {
  const char* value = std::getenv(kPipeAddressVariable);
  return value && *value ? std::string(value) : std::string(kDefaultPipeAddress);
}

struct PipeListener::State {
  asio::any_io_executor executor;
  std::wstring name;
  std::optional<PipeStream> waiting;  // the newest instance, waiting for its client
};

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::create(const asio::any_io_executor& executor, const std::string& address) {
  if (address.empty()) return fail("empty pipe address");
  const std::wstring name = win::to_wide(address);
  auto first = create_instance(executor, name, true);
  if (!first) {
    if (first.error().code == ERROR_ACCESS_DENIED || first.error().code == ERROR_PIPE_BUSY)
      return fail("the pipe " + address + " is already served by another process: " + first.error().message);
    return fail(first.error().message);
  }
  return PipeListener(std::unique_ptr<State>(new State{executor, name, std::move(*first)}));
}

asio::awaitable<std::expected<PipeStream, PipeAcceptError>> PipeListener::accept() {
  State& state = *state_;
  asio::steady_timer pause(state.executor);
  for (;;) {
    if (!state.waiting) {
      // Every instance is taken (8 clients at once) or the system is short for a moment: try
      // again shortly. Meanwhile clients find the pipe busy, as the system tells them.
      auto next = create_instance(state.executor, state.name, false);
      if (!next && !passes(next.error().code))
        co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, next.error().message});
      if (!next) {
        pause.expires_after(kRetryPause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      state.waiting.emplace(std::move(*next));
    }
    auto [error, ignored] = co_await async_wait_for_client(*state.waiting, asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted)
      co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, os_error_text(error.value())});
    if (error) {
      // A client that came and went before the wait (a probe of the pipe) leaves the instance
      // "being closed"; any other failure belongs to that client too. A fresh instance takes
      // its place, and the listener goes on.
      state.waiting.reset();
      if (error.value() != ERROR_NO_DATA) {
        pause.expires_after(kRetryPause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    PipeStream connected = std::move(*state.waiting);
    state.waiting.reset();
    // The next instance waits before this client is served, where the system has one to give;
    // else the next call makes it once a client has left.
    if (auto next = create_instance(state.executor, state.name, false)) state.waiting.emplace(std::move(*next));
    co_return connected;
  }
}

asio::awaitable<std::expected<PipeStream, PipeConnectError>> connect_pipe(std::string address) {
  using Kind = PipeConnectError::Kind;
  const auto failed = [](Kind kind, std::string message) {
    return std::unexpected(PipeConnectError{kind, std::move(message)});
  };
  auto executor = co_await asio::this_coro::executor;
  // Identification only: the service may learn who we are but may not act as us.
  win::OwnedHandle handle(::CreateFileW(win::to_wide(address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    const auto text = os_error_text(static_cast<int>(code));
    switch (code) {
      case ERROR_FILE_NOT_FOUND: co_return failed(Kind::Absent, text);
      case ERROR_PIPE_BUSY: co_return failed(Kind::Busy, text);
      // A server is there whose pipe does not admit us.
      case ERROR_ACCESS_DENIED: co_return failed(Kind::Refused, "tunnel service refused: " + text);
      default: co_return failed(Kind::Failed, text);
    }
  }
  // Anyone may create the pipe while the service is not running: nothing is sent to a server
  // that is not the service.
  auto server = win::read_pipe_server_facts(handle.get());
  if (!server) co_return failed(Kind::Refused, "tunnel service refused: " + server.error().message);
  if (auto refused = win::pipe_server_refusal(*server))
    co_return failed(Kind::Refused, "tunnel service refused: " + *refused);
  PipeStream stream(executor);
  std::error_code error;
  stream.assign(handle.get(), error);
  if (error) co_return failed(Kind::Failed, os_error_text(error.value()));
  handle.release();
  co_return stream;
}

// Windows has no SIGPIPE: a write to a closed pipe is already an error.
void ignore_broken_pipe_signal() {}

}  // namespace tessaline::platform
