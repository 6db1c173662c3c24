/*
 * When the process runs as root for a desktop user through pkexec or sudo, this code finds that
 * user and gives them the entries root created in folders they own. other_desktop_user gates both
 * hand functions; without such a user, those functions change nothing and return an empty error
 * code.
 */
#include "tessaline/platform/desktop_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessaline::platform {
namespace {

// Returns nullopt when the variable is unset, empty, not wholly decimal digits or too large:
// "1000" gives 1000, while "1000x" and "-1" give nullopt.
std::optional<unsigned long> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  unsigned long number = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Walks `dir_fd` (owned here), giving root's entries to `user`. Each level is opened relative
// to its parent without following links, so a link swapped in cannot lead elsewhere.
std::error_code hand_level(int dir_fd, const DesktopUser& user, int depth) {
  // fdopendir takes over dir_fd on success; on failure the descriptor is closed here.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const auto error = last_error();
    ::close(dir_fd);
    return error;
  }
  // Only the first failure is kept, and the walk goes on past each one.
  std::error_code first;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only root-owned entries change owner; a link has its own owner changed, never its target's.
    if (info.st_uid == 0 &&
        ::fchownat(::dirfd(dir), entry->d_name, user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0 && !first) {
      first = last_error();
    }
    // Below depth 64, folders are no longer entered, though entries at that level still change
    // owner.
    if (!S_ISDIR(info.st_mode) || depth >= 64) continue;
    const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    if (auto error = hand_level(child, user, depth + 1); error && !first) first = error;
  }
  ::closedir(dir);
  return first;
}

}  // namespace

std::optional<DesktopUser> other_desktop_user() {
  if (::geteuid() != 0) return std::nullopt;
  std::optional<unsigned long> uid = env_number("PKEXEC_UID");
  const bool from_pkexec = uid.has_value();
  if (!uid) uid = env_number("SUDO_UID");
  // PKEXEC_UID takes precedence over SUDO_UID; a uid of 0 means root acting for itself.
  if (!uid || *uid == 0) return std::nullopt;

  // Only the user's own home makes us act for them.
  const char* home = std::getenv("HOME");
  struct stat home_info {};
  if (home == nullptr || *home != '/' || ::stat(home, &home_info) != 0 || home_info.st_uid != *uid) {
    return std::nullopt;
  }

  DesktopUser user{static_cast<std::uint32_t>(*uid), static_cast<std::uint32_t>(*uid)};
  // SUDO_GID counts only when the uid came from sudo; otherwise the passwd group is used, and with
  // neither the gid stays equal to the uid.
  if (auto gid = env_number("SUDO_GID"); gid && !from_pkexec) {
    user.gid = static_cast<std::uint32_t>(*gid);
  } else if (const passwd* entry = ::getpwuid(user.uid)) {
    user.gid = entry->pw_gid;
  }
  return user;
}

std::error_code hand_to_desktop_user(const std::filesystem::path& path) {
  const auto user = other_desktop_user();
  if (!user) return {};
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat parent_info {};
  if (::stat(parent.c_str(), &parent_info) != 0) return last_error();
  // Entries in folders the user does not own stay root's.
  if (parent_info.st_uid != user->uid) return {};
  if (::lchown(path.c_str(), user->uid, user->gid) != 0) return last_error();
  return {};
}

std::error_code hand_tree_to_desktop_user(const std::filesystem::path& dir) {
  const auto user = other_desktop_user();
  if (!user) return {};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat info {};
  // The folder itself must already belong to the user; any other owner leaves the whole tree as it
  // is.
  if (::fstat(fd, &info) != 0 || info.st_uid != user->uid) {
    ::close(fd);
    return {};
  }
  return hand_level(fd, *user, 0);
}

}  // namespace tessaline::platform
