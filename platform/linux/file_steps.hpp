#pragma once
// Steps the file readers and writers share (private to platform/linux): an errno as an error
// value, a whole read, and new content written whole into a private temporary file beside its target.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "fd.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::platform::file_steps {

// Tries at a free temporary name before giving up.
inline constexpr int kNameAttempts = 16;

inline std::unexpected<std::error_code> os_failure(int error) {
  return std::unexpected(std::error_code(error, std::system_category()));
}

inline std::string random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  fill_random(bytes);
  return to_hex(bytes);
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything left to read from `fd`.
inline FileResult<std::string> read_all(int fd) {
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// `bytes` in a new file named after `path` with a random part (0600, never through a link),
// flushed to disk and closed; its name, or the error with nothing left behind.
inline FileResult<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temp = path;
    temp += std::string(kTemporaryInfix) + random_suffix();
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return os_failure(errno);
  }
  if (!fd) return os_failure(EEXIST);
  int error = 0;
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0) return temp;
  ::unlink(temp.c_str());
  return os_failure(error);
}

}  // namespace tessaline::platform::file_steps
