#pragma once
// The tunnel service's local pipe: a duplex byte stream between the desktop program and the
// service. On Windows the named pipe "\\.\pipe\tessaline-tunnel" (or the name in TESSALINE_PIPE),
// which only SYSTEM and Administrators may open; its client talks only to a pipe owned by
// LocalSystem or Administrators, to itself, or to a process it started. On Linux a
// Unix stream socket at the address in TESSALINE_PIPE: a path, or "@name" for an abstract socket
// (default "@tessaline-tunnel"). Both ends check the peer: only root or the process's own user may
// be on the other side. Sockets are close-on-exec and never raise SIGPIPE.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "tessaline/common/error.hpp"
#include "tessaline/platform/pipe_error.hpp"

namespace tessaline::platform {

class ChildProcess;

inline constexpr const char* kPipeAddressVariable = "TESSALINE_PIPE";
#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
inline constexpr const char* kDefaultPipeAddress = "\\\\.\\pipe\\tessaline-tunnel";
#else
using PipeStream = asio::local::stream_protocol::socket;
inline constexpr const char* kDefaultPipeAddress = "@tessaline-tunnel";
#endif

// The address from the environment, or the default.
std::string pipe_address();

struct PipeAcceptError {
  enum class Kind {
    PeerRefused,  // a client of another user: that connection is closed, the listener goes on
    Failed,       // the listener itself failed
  };
  Kind kind = Kind::Failed;
  std::string message;
};

class PipeListener {
 public:
  // Binds the address as its only owner. Fails (as the first-instance flag does on Windows) when
  // another server already listens there; the other server is not disturbed.
  static Result<PipeListener> create(const asio::any_io_executor& executor, const std::string& address);

  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  ~PipeListener();

  // Waits for the next client whose credentials pass. A busy, failed or refused client never
  // ends the listener: with every instance taken (Windows) it waits until a client leaves.
  asio::awaitable<std::expected<PipeStream, PipeAcceptError>> accept();

 private:
  struct State;
  explicit PipeListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Connects to the server at the address and checks who it is before anything is sent: root or
// our own user here; on Windows a pipe owned by LocalSystem or Administrators, this process or a child
// accepted below. A server that fails the check is an error ("tunnel service refused: ...").
asio::awaitable<std::expected<PipeStream, PipeConnectError>> connect_pipe(std::string address);

// The child, started by this program, may serve the pipe to us for as long as we live (Windows;
// here the check is by user, and our children run as ours).
void accept_as_pipe_server(const ChildProcess& child);
// Once that child has ended and been waited for: it no longer serves the pipe to us, and what
// kept its process id from passing to another process is let go.
void forget_pipe_server(const ChildProcess& child);

// Bytes written on this end that the peer has not read yet; nothing where the system cannot
// tell (a Windows pipe keeps no such count). Safe beside reads and writes under way on the stream.
// Where it cannot tell, a write on the server's end ends only once the client has read it (the
// pipe holds nothing toward the client), so a write still under way is what it has not read.
#ifdef _WIN32
inline std::optional<std::size_t> unread_output(PipeStream&) { return std::nullopt; }
inline constexpr bool kServerWriteEndsWhenRead = true;
#else
std::optional<std::size_t> unread_output(PipeStream& stream);
inline constexpr bool kServerWriteEndsWhenRead = false;
#endif

// The process ignores SIGPIPE, so a peer that went away is a write error, not the end of the process.
void ignore_broken_pipe_signal();

}  // namespace tessaline::platform
