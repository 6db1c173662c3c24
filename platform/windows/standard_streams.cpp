#include "tessaline/platform/standard_streams.hpp"

#include <io.h>
#include <windows.h>

namespace tessaline::platform {

bool redirect_standard_streams(std::FILE* file) {
  if (!file) return false;
  std::fflush(stderr);
  std::fflush(stdout);
  const int fd = ::_fileno(file);
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // The system's handles (what child processes and the C runtime's later opens see) and the
  // C runtime's descriptors both point at the file.
  const bool err = ::SetStdHandle(STD_ERROR_HANDLE, handle) && ::_dup2(fd, 2) == 0;
  const bool out = ::SetStdHandle(STD_OUTPUT_HANDLE, handle) && ::_dup2(fd, 1) == 0;
  return err && out;
}

}  // namespace tessaline::platform
