#pragma once
// The immutable flag of an entry, where the file system has it: not even root can then rename,
// change or remove it, nor add or rename entries in it when it is a folder. Fixtures of "cannot be
// moved" and "cannot be opened" for tests that run as root.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tessaline::testing_support {

// False when the file system or the process's rights do not allow it.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The flag set for the guard's life, so that a failing test still leaves a folder it can remove.
class ImmutableEntry {
 public:
  explicit ImmutableEntry(std::filesystem::path path) : path_(std::move(path)), set_(set_immutable(path_, true)) {}
  ImmutableEntry(const ImmutableEntry&) = delete;
  ImmutableEntry& operator=(const ImmutableEntry&) = delete;
  ~ImmutableEntry() { release(); }
  bool set() const { return set_; }
  void release() {
    if (set_) set_immutable(path_, false);
    set_ = false;
  }

 private:
  std::filesystem::path path_;
  bool set_;
};

}  // namespace tessaline::testing_support
