#include "tessaline/platform/standard_streams.hpp"

#include <unistd.h>

namespace tessaline::platform {

bool redirect_standard_streams(std::FILE* file) {
  if (!file) return false;
  std::fflush(stderr);
  std::fflush(stdout);
  const int fd = fileno(file);
  const bool err = dup2(fd, STDERR_FILENO) >= 0;
  const bool out = dup2(fd, STDOUT_FILENO) >= 0;
  return err && out;
}

}  // namespace tessaline::platform
