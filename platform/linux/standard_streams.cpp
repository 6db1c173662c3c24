/*
 * Points standard output and error at a file, and writes text straight to standard error.
 */
#include "tessaline/platform/standard_streams.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessaline::platform {

bool redirect_standard_streams(std::FILE* file) {
  if (!file) return false;
  // Flushing first keeps text buffered for the old targets from landing in the file.
  std::fflush(stderr);
  std::fflush(stdout);
  const int fd = fileno(file);
  const bool err = dup2(fd, STDERR_FILENO) >= 0;
  const bool out = dup2(fd, STDOUT_FILENO) >= 0;
  return err && out;
}

void write_standard_error(std::string_view text) {
  std::fflush(stderr);
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // A short write goes on with the rest; EINTR retries, and any other failure stops quietly.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void keep_standard_streams_binary() {}  // already so

}  // namespace tessaline::platform
