#include "tessaline/platform/log_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tessaline::platform {

std::FILE* open_append_log(const std::filesystem::path& path) {
  // Append-only access puts every write at the end; the share flags leave the file to others.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) ::_close(fd);
  return file;
}

}  // namespace tessaline::platform
