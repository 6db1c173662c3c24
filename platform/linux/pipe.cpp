#include "tessaline/platform/pipe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "fd.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

// A socket address for "@name" (abstract) or a path.
struct SocketAddress {
  sockaddr_un storage{};
  socklen_t length = 0;
  bool abstract = false;
};

Result<SocketAddress> make_address(const std::string& address) {
  SocketAddress out;
  out.storage.sun_family = AF_UNIX;
  std::string_view name = address;
  if (name.empty()) return fail("empty pipe address");
  std::size_t offset = 0;
  if (name.front() == '@') {
    out.abstract = true;
    name.remove_prefix(1);
    offset = 1;  // leading NUL byte
  }
  if (name.empty() || offset + name.size() + (out.abstract ? 0 : 1) > sizeof(out.storage.sun_path)) {
    return fail("pipe address is empty or too long: " + address);
  }
  std::memcpy(out.storage.sun_path + offset, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (out.abstract ? 0 : 1));
  return out;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Only root and the process's own user may be at the other end.
std::optional<std::string> check_peer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return last_os_error_text();
  if (credentials.uid == 0 || credentials.uid == ::geteuid()) return std::nullopt;
  return "peer runs as user " + std::to_string(credentials.uid) + ", not as root or the pipe's own user";
}

// The name of a socket path belongs to whoever holds the lock of the file beside it: a server
// that has bound the path but is not listening yet looks stale to a probe, and must not lose it.
Result<Fd> lock_socket_name(const std::string& path) {
  Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(last_os_error_text());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    return fail(os_error_text(error == EWOULDBLOCK ? EADDRINUSE : error));
  }
  return lock;
}

PipeConnectError::Kind connect_failure_kind(int code) {
  switch (code) {
    case ENOENT:
    case ECONNREFUSED: return PipeConnectError::Kind::Absent;
    case EAGAIN: return PipeConnectError::Kind::Busy;
    default: return PipeConnectError::Kind::Failed;
  }
}

}  // namespace

std::string pipe_address() {
  const char* value = std::getenv(kPipeAddressVariable);
  return value != nullptr && *value != '\0' ? value : kDefaultPipeAddress;
}

// A Unix socket's send queue holds what was written until the peer reads it.
std::optional<std::size_t> unread_output(PipeStream& stream) {
  int bytes = 0;
  if (::ioctl(stream.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

// The peer check is by user, and a child runs as ours.
void accept_as_pipe_server(const ChildProcess&) {}
void forget_pipe_server(const ChildProcess&) {}

struct PipeListener::State {
  asio::local::stream_protocol::acceptor acceptor;
  std::string path;  // unlinked at the end when the socket lives in the file system
  Fd name_lock;      // released only after the unlink
  ~State() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::create(const asio::any_io_executor& executor, const std::string& address) {
  auto socket_address = make_address(address);
  if (!socket_address) return std::unexpected(socket_address.error());
  const auto* raw = reinterpret_cast<const sockaddr*>(&socket_address->storage);
  Fd name_lock;
  if (!socket_address->abstract) {
    auto locked = lock_socket_name(socket_address->storage.sun_path);
    if (!locked) return std::unexpected(locked.error());
    name_lock = std::move(*locked);
  }

  int fd = new_socket();
  if (fd < 0) return fail(last_os_error_text());
  int rc = ::bind(fd, raw, socket_address->length);
  if (rc != 0 && errno == EADDRINUSE && !socket_address->abstract) {
    // A socket file may be left by a server that died; it is stale when nobody answers on it.
    // Holding the name's lock, no other server is between its bind and its listen.
    int probe = new_socket();
    bool alive = probe >= 0 && (::connect(probe, raw, socket_address->length) == 0 || errno == EAGAIN);
    if (probe >= 0) ::close(probe);
    if (!alive) {
      ::unlink(socket_address->storage.sun_path);
      rc = ::bind(fd, raw, socket_address->length);
    } else {
      errno = EADDRINUSE;
    }
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  asio::error_code error;
  auto state = std::unique_ptr<State>(new State{asio::local::stream_protocol::acceptor(executor), {}, std::move(name_lock)});
  state->acceptor.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    return fail(os_error_text(error.value()));
  }
  if (!socket_address->abstract) state->path = socket_address->storage.sun_path;
  return PipeListener(std::move(state));
}

asio::awaitable<std::expected<PipeStream, PipeAcceptError>> PipeListener::accept() {
  auto& acceptor = state_->acceptor;
  while (true) {
    // accept4 gives the connection close-on-exec from the start; asio's accept cannot.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (wait_error) co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, os_error_text(wait_error.value())});
        continue;
      }
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;  // the client left early
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory for a moment: clients must not be able to end the server.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, os_error_text(error)});
    }
    if (auto refused = check_peer(fd)) {
      ::close(fd);
      co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::PeerRefused, *refused});
    }
    PipeStream stream(acceptor.get_executor());
    asio::error_code error;
    stream.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
      ::close(fd);
      co_return std::unexpected(PipeAcceptError{PipeAcceptError::Kind::Failed, os_error_text(error.value())});
    }
    co_return std::move(stream);
  }
}

asio::awaitable<std::expected<PipeStream, PipeConnectError>> connect_pipe(std::string address) {
  using Kind = PipeConnectError::Kind;
  const auto failed = [](Kind kind, std::string message) {
    return std::unexpected(PipeConnectError{kind, std::move(message)});
  };
  auto executor = co_await asio::this_coro::executor;
  auto socket_address = make_address(address);
  if (!socket_address) co_return failed(Kind::Failed, socket_address.error().message);
  int fd = new_socket();
  if (fd < 0) co_return failed(Kind::Failed, last_os_error_text());
  PipeStream stream(executor);
  asio::error_code error;
  stream.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    co_return failed(Kind::Failed, os_error_text(error.value()));
  }
  // A local stream connect completes at once; EAGAIN means the server's backlog is full (busy).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&socket_address->storage), socket_address->length) != 0) {
    const int code = last_os_error();
    co_return failed(connect_failure_kind(code), os_error_text(code));
  }
  if (auto refused = check_peer(fd)) co_return failed(Kind::Refused, "tunnel service refused: " + *refused);
  co_return std::move(stream);
}

}  // namespace tessaline::platform
