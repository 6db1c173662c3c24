#include "tessaline/platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fd.hpp"

namespace tessaline::platform {
namespace {

std::FILE* as_stream(int fd) {
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

std::FILE* open_append_log(const std::filesystem::path& path) {
  // A link is never written through: a planted one fails the open, and a second name of a file
  // elsewhere is refused before its mode is touched. Not blocking: a planted pipe with no reader
  // would hold the open forever.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return nullptr;
  }
  ::fchmod(fd, 0600);  // a file left by an older version may be readable by others
  return as_stream(fd);
}

std::FILE* open_append_log_in_own_folder(const std::filesystem::path& folder, std::string_view name) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return nullptr;
  struct stat seen {};
  if (::fstat(dir.get(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return nullptr;
  // Not blocking: a planted pipe with no reader would hold the open forever.
  const std::string file(name);
  int fd = ::openat(dir.get(), file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return nullptr;
  }
  return as_stream(fd);
}

}  // namespace tessaline::platform
