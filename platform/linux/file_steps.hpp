#pragma once
// Steps both file writers take (private to platform/linux): an errno as an error value, a
// temporary name's random part, and a write that goes on until every byte is written.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "tessaline/common/hex.hpp"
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

}  // namespace tessaline::platform::file_steps
