// The machine-wide folder's entries here: folders 0700 and files 0600, owned by us, never
// reached through a link.
#include "tessaline/platform/protected_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "fd.hpp"
#include "file_steps.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::platform {
namespace {

using file_steps::os_failure;

}  // namespace

// Makes the missing parent folders with default modes first, then the folder itself at 0700.
FileResult<void> make_protected_dir(const std::filesystem::path& dir) {
  // The parent_path() != dir test skips a root such as "/", whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return os_failure(errno);
  // Found: a folder of its own (not a link), made ours and owner-only again.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Opening fails on a link (O_NOFOLLOW) or a non-folder (O_DIRECTORY). The checks below act on
  // the opened folder through its descriptor, not on the name again.
  if (!folder) return os_failure(errno);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return os_failure(errno);
  // Ownership is changed only when the folder has a different owner.
  if (info.st_uid != ::geteuid() && ::fchown(folder.get(), ::geteuid(), ::getegid()) != 0) return os_failure(errno);
  // 07777 includes the setuid, setgid and sticky bits, so any of those also triggers the reset to
  // 0700.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return os_failure(errno);
  return {};
}

// The bytes go to a temporary file first and are then renamed over the path, so a reader finds the
// whole old file or the whole new one. The temporary file is removed if the rename fails.
FileResult<void> write_protected_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = file_steps::write_temporary(path, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return os_failure(error);
  }
  return {};
}

// Refuses a link at the name, reports EISDIR for a folder and EINVAL for any other non-regular
// entry.
FileResult<std::string> read_plain_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return os_failure(EINVAL);
  return file_steps::read_all(fd.get());
}

}  // namespace tessaline::platform
