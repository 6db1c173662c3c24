/*
 * Fills buffers with kernel randomness, first from getrandom and otherwise from /dev/urandom. It
 * aborts the process if neither source fills the whole buffer, so a caller never gets a partly
 * filled buffer back.
 */
#include "tessaline/platform/secure_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessaline::platform {
namespace {

// Kernels without getrandom still have the device.
bool read_urandom(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An error or end of file stops the loop short, and the size check below then reports failure.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If getrandom fell short, the device refills the whole buffer from the start.
  if (got == out.size() || read_urandom(out)) return;
  std::fputs("no system random source\n", stderr);
  std::abort();
}

}  // namespace tessaline::platform
