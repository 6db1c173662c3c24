#pragma once
// The client end of the tunnel service's pipe, as the client task sees it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/pipe_error.hpp"

namespace tessaline::desktop {

// Blocking I/O. One thread may read while another writes; shut_down() from any thread makes
// both return.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Every byte or an error; a write that takes nothing is an error.
  virtual Result<void> write_all(std::string_view bytes) = 0;
  // Bytes read; 0 at end of stream.
  virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
  virtual void shut_down() = 0;
};

using PipeOpenError = platform::PipeConnectError;
using PipeOpener = std::function<std::expected<std::unique_ptr<PipeConnection>, PipeOpenError>()>;

// The real pipe: the service's address, with its peer checked (root or our own user). A refusal
// keeps the platform's text; other failures read "connect tunneld pipe: ...".
PipeOpener system_pipe_opener();

// Opens once and closes at once: success when a service answered, else why not.
std::expected<void, PipeOpenError> probe_tunneld_pipe(const PipeOpener& open);

// A service is there: it answered, or every place of its pipe is taken.
bool service_present(const std::expected<void, PipeOpenError>& probe);

}  // namespace tessaline::desktop
