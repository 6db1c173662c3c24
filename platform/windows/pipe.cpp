// The tunnel service's named pipe: byte mode, overlapped, at most 8 instances, local clients only,
// and a security descriptor that admits only SYSTEM and Administrators.
#include "tessaline/platform/pipe.hpp"

#include <sddl.h>
#include <windows.h>

#include <cstdlib>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

constexpr DWORD kMaxInstances = 8;
constexpr DWORD kBufferBytes = 65536;
// Full access for SYSTEM and the Administrators group only, nothing inherited. The system's
// default descriptor would let every user of the machine drive the service.
constexpr const wchar_t* kPipeSecurity = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~SecurityDescriptor() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

Result<PipeStream> create_instance(const asio::any_io_executor& executor, const std::wstring& name, bool first) {
  SecurityDescriptor security;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &security.descriptor,
                                                              nullptr))
    return fail(last_os_error_text());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor, FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE handle = ::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, kMaxInstances, kBufferBytes, kBufferBytes, 0,
                                     &attributes);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
  std::error_code error;
  PipeStream stream(executor);
  stream.assign(handle, error);
  if (error) {
    ::CloseHandle(handle);
    return fail(os_error_text(error.value()));
  }
  return stream;
}

// ConnectNamedPipe on an overlapped instance, completed through the I/O completion port.
template <class Token>
auto async_wait_for_client(PipeStream& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr operation(
            pipe.get_executor(),
            [handler = std::move(handler)](std::error_code error, std::size_t) mutable { std::move(handler)(error); });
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
  PipeStream waiting;  // the newest instance, waiting for its client
};

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::create(const asio::any_io_executor& executor, const std::string& address) {
  if (address.empty()) return fail("empty pipe address");
  const std::wstring name = win::to_wide(address);
  auto first = create_instance(executor, name, true);
  if (!first) return std::unexpected(first.error());
  return PipeListener(std::unique_ptr<State>(new State{executor, name, std::move(*first)}));
}

asio::awaitable<std::expected<PipeStream, PipeAcceptError>> PipeListener::accept() {
  State& state = *state_;
  std::error_code error;
  for (;;) {
    std::tie(error) = co_await async_wait_for_client(state.waiting, asio::experimental::as_tuple(asio::use_awaitable));
    // A client that came and went before the wait (a probe of the pipe) leaves the instance
    // "being closed": free it and wait again. The listener itself is fine.
    if (error.value() != ERROR_NO_DATA) break;
    ::DisconnectNamedPipe(state.waiting.native_handle());
  }
  if (error) co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, os_error_text(error.value())});
  // The next instance exists before this one is handed out; without it the listener is done,
  // and the client that just came is closed unserved.
  auto next = create_instance(state.executor, state.name, false);
  if (!next) {
    state.waiting.close();
    co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, next.error().message});
  }
  PipeStream connected = std::move(state.waiting);
  state.waiting = std::move(*next);
  co_return connected;
}

asio::awaitable<Result<PipeStream>> connect_pipe(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  // Identification only: the service may learn who we are but may not act as us.
  HANDLE handle = ::CreateFileW(win::to_wide(address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) co_return fail(last_os_error_text());
  PipeStream stream(executor);
  std::error_code error;
  stream.assign(handle, error);
  if (error) {
    ::CloseHandle(handle);
    co_return fail(os_error_text(error.value()));
  }
  co_return stream;
}

// Windows has no SIGPIPE: a write to a closed pipe is already an error.
void ignore_broken_pipe_signal() {}

}  // namespace tessaline::platform
