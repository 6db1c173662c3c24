/*
 * File helpers cover atomic writes through a private temporary file, whole reads, private folder
 * creation, zero filling, deletion, canonical paths and folder listings. New folders and
 * temporaries are handed to the desktop user when running for one. Errors are errno values as
 * system error codes.
 */
#include "tessaline/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "fd.hpp"
#include "file_steps.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/desktop_user.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::platform {
namespace {

constexpr auto kStaleAfter = std::chrono::minutes(1);
using file_steps::os_failure;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void sync_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Temporaries of this target that a crash left behind; fresh ones may belong to a writer at work.
void remove_stale_temporaries(const std::filesystem::path& path) {
  // Only names made of the target's filename followed by the temporary infix match, so temporaries
  // of other targets stay.
  const std::string prefix = path.filename().string() + std::string(kTemporaryInfix);
  std::error_code error;
  std::filesystem::directory_iterator it(folder_of(path), error);
  if (error) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !entry.is_regular_file(error)) continue;
    const auto written = entry.last_write_time(error);
    // Entries whose time cannot be read, or that were written less than a minute ago, are kept;
    // removal errors are ignored.
    if (error || now - written < kStaleAfter) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

// stat follows links, so a dangling link counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Ancestors are created first, each with mode 0700; any existing entry counts as done, and so does
// EEXIST from a concurrent mkdir.
FileResult<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || entry_exists(dir)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return os_failure(errno);
  }
  // Only folders made here are handed over; if that fails, the folder stays and the error is
  // returned.
  if (auto handed = hand_to_desktop_user(dir)) return std::unexpected(handed);
  return {};
}

FileResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, WriteMode mode) {
  remove_stale_temporaries(path);
  auto written = file_steps::write_temporary(path, bytes);
  if (!written) return std::unexpected(written.error());
  const std::filesystem::path& temp = *written;
  (void)hand_to_desktop_user(temp);
  int error = 0;
  // Replace renames over the target; CreateNew adds the target as a second name of the temporary,
  // which fails with EEXIST when the target exists.
  if (mode == WriteMode::Replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  } else if (::link(temp.c_str(), path.c_str()) != 0) {
    error = errno;  // EEXIST: the target stays as it was
  }
  // After CreateNew the target holds the content, so the temporary name is always removed; it is
  // also removed after any failure.
  if (error != 0 || mode == WriteMode::CreateNew) ::unlink(temp.c_str());
  if (error != 0) return os_failure(error);
  // Make the new name itself survive a crash.
  sync_folder(folder_of(path));
  return {};
}

FileResult<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return file_steps::read_all(fd.get());
}

// Overwrites the file's current length with zeros without changing its size, and reports nothing:
// 10000 bytes are written as 4096, 4096 and 1808. Links and special files are left untouched.
void zero_fill_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const std::array<char, 4096> zeros{};
  off_t left = info.st_size;
  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
    const ssize_t n = ::write(fd.get(), zeros.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
  }
  ::fsync(fd.get());
}

// An errno such as ENOENT reaches the caller; remove_autostart_entry treats ENOENT as success.
FileResult<void> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_failure(errno);
  return {};
}

FileResult<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error);
  return resolved;
}

FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return os_failure(errno);
  std::vector<FolderEntry> out;
  bool failed_before = false;
  for (;;) {
    // errno is cleared before each readdir, so the end of the listing (nullptr with errno 0) can
    // be told apart from a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry != nullptr) {
      failed_before = false;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") out.push_back({dir / name, {}});
      continue;
    }
    if (errno == 0) break;
    // Reported once; a second failure in a row means the system cannot move past it.
    if (failed_before) break;
    // The failure is recorded as an entry carrying the folder's own path.
    out.push_back({dir, std::error_code(errno, std::system_category())});
    failed_before = true;
  }
  ::closedir(listing);
  return out;
}

// The search is not recursive, and is_regular_file follows links; a folder that cannot be opened
// gives an empty list.
std::vector<std::filesystem::path> files_with_suffix(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return out;
  for (const auto& entry : it) {
    if (entry.path().filename().string().ends_with(suffix) && entry.is_regular_file(error)) out.push_back(entry.path());
  }
  return out;
}

}  // namespace tessaline::platform
