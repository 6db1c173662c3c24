// Files of the machine-wide folder as found here: owner, mode and links read without following
// a link.
#include "tessaline/platform/found_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fd.hpp"
#include "file_steps.hpp"
#include "kept_names.hpp"

namespace tessaline::platform {
namespace {

using file_steps::os_failure;

// Returns an empty string only for a regular file with one link, owned by the effective user,
// whose permission bits are exactly 0600; otherwise it returns a short reason. The checks run in
// order, so a link is reported as a link before owner or mode are looked at. Example: our own
// regular file with mode 0644 gives "open to others (mode 0644)".
std::string foreign_text(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (!S_ISREG(info.st_mode)) return "a special file";
  if (info.st_nlink > 1) return "a file with another name";
  if (info.st_uid != ::geteuid()) return fmt::format("owned by another user (uid {})", info.st_uid);
  if ((info.st_mode & 07777) != 0600) return fmt::format("open to others (mode {:04o})", info.st_mode & 07777);
  return {};
}

}  // namespace

// lstat describes a link at the path rather than its target. A missing entry is an empty optional,
// not a failure; any other error is returned with its errno. The device and inode pair identifies
// the entry.
FileResult<std::optional<FoundFile>> find_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_failure(errno);
  }
  return FoundFile{{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
                   foreign_text(info)};
}

FileResult<FileStart> read_plain_file_start(const std::filesystem::path& path, std::size_t limit) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from blocking the open
  // before fstat rejects it as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return os_failure(EINVAL);
  FileStart start;
  // One byte past the limit is read so that a file of exactly limit bytes is told apart from a
  // longer one. With limit 4, a 5-byte file fills 5 bytes, sets more and keeps 4; a 4-byte file
  // leaves more false.
  start.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < start.bytes.size()) {
    const ssize_t n = ::read(fd.get(), start.bytes.data() + got, start.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  start.more = got > limit;
  start.bytes.resize(std::min(got, limit));
  return start;
}

FileResult<std::filesystem::path> move_aside_beside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += moved_aside_ending();
  // The random name is new; a link at it would be replaced, never followed.
  if (::rename(path.c_str(), aside.c_str()) != 0) return os_failure(errno);
  return aside;
}

}  // namespace tessaline::platform
