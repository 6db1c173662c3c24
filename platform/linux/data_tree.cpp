// The machine-wide folder made ours at the service's start, every entry in it included: each
// entry is opened without following links and changed through its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "fd.hpp"
#include "file_steps.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::platform {
namespace {

using file_steps::os_failure;

// Deeper than anything of ours: a planted tree cannot run the walk out of stack.
constexpr int kMaxDepth = 32;

// Which tree is walked: ours, reset in place, or one someone else made, moved aside and locked.
enum class Tree { Ours, Aside };

// Folders 0700, files 0600, owned by us; links and other kinds are left alone (never followed).
// The walk goes on past a failure and gives the first errno.
int protect_tree(int parent, const char* name, int depth, Tree tree) {
  struct stat seen {};
  if (::fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) return 0;
  if (S_ISREG(seen.st_mode) && seen.st_nlink > 1) {
    // A file with another name elsewhere shares its owner and mode with that name: a reset would
    // change a file that is not ours. Our folder only loses the name planted in it.
    if (tree == Tree::Aside) return 0;
    return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0);
  Fd entry(::openat(parent, name, flags));
  if (!entry) return errno;
  struct stat info {};
  if (::fstat(entry.get(), &info) != 0) return errno;
  if ((info.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) return EAGAIN;  // replaced meanwhile
  int first = 0;
  if (info.st_uid != ::geteuid() && ::fchown(entry.get(), ::geteuid(), ::getegid()) != 0) first = errno;
  const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if ((info.st_mode & 07777) != wanted && ::fchmod(entry.get(), wanted) != 0 && first == 0) first = errno;
  if (!S_ISDIR(info.st_mode)) return first;
  if (depth >= kMaxDepth) return first == 0 ? ELOOP : first;
  DIR* listing = ::fdopendir(::dup(entry.get()));
  if (listing == nullptr) return first == 0 ? errno : first;
  while (dirent* child = ::readdir(listing)) {
    const std::string child_name = child->d_name;
    if (child_name == "." || child_name == "..") continue;
    const int error = protect_tree(entry.get(), child_name.c_str(), depth + 1, tree);
    if (first == 0) first = error;
  }
  ::closedir(listing);
  return first;
}

}  // namespace

FileResult<void> take_data_tree(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return make_protected_dir(dir);
    return os_failure(errno);
  }
  const std::string parent = dir.parent_path().empty() ? std::string(".") : dir.parent_path().string();
  Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return os_failure(errno);
  const std::string name = dir.filename().string();
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    if (const int error = protect_tree(above.get(), name.c_str(), 0, Tree::Ours); error != 0) return os_failure(error);
    return {};
  }
  // Someone else's folder, or a file or link where it should be: moved aside, locked, and made anew.
  std::array<std::uint8_t, 8> bits{};
  fill_random(bits);
  const std::string aside = name + ".moved-" + to_hex(bits);
  if (::renameat(above.get(), name.c_str(), above.get(), aside.c_str()) != 0) return os_failure(errno);
  (void)protect_tree(above.get(), aside.c_str(), 0, Tree::Aside);
  return make_protected_dir(dir);
}

}  // namespace tessaline::platform
