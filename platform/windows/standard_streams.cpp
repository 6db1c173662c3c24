#include "tessaline/platform/standard_streams.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tessaline::platform {

bool redirect_standard_streams(std::FILE* file) {
  if (!file) return false;
  std::fflush(stderr);
  std::fflush(stdout);
  const int fd = ::_fileno(file);
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // The system's handles (what child processes, loaded libraries and write_standard_error use)
  // and the C runtime's descriptors both point at the file. A process without a console (a
  // service) has C runtime streams without any descriptor, which this cannot reach.
  const bool err = ::SetStdHandle(STD_ERROR_HANDLE, handle) && ::_dup2(fd, 2) == 0;
  const bool out = ::SetStdHandle(STD_OUTPUT_HANDLE, handle) && ::_dup2(fd, 1) == 0;
  return err && out;
}

void write_standard_error(std::string_view text) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void keep_standard_streams_binary() {
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tessaline::platform
