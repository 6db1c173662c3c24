/*
 * Wraps POSIX calls and the platform file helpers so that profile storage gets every failure as a
 * StorageIoError carrying the errno code and its strerror text. Folders are made owner-only (0700)
 * and then handed to the desktop user. run_as_desktop_user forks a child that permanently drops to
 * another desktop user's uid and gid, runs the given body there, and sends back a one-line text
 * report over a pipe. The parent rebuilds the error from that report. When no other desktop user
 * is found, the body simply runs in this process.
 */
#include "tessaline/platform/profile_storage.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tessaline/platform/desktop_user.hpp"
#include "tessaline/platform/files.hpp"

namespace tessaline::platform {
namespace {

// Loops because write may take fewer bytes than asked. It retries on EINTR and returns false on
// any other error, leaving the rest unsent.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool StorageIoError::not_found() const { return code == ENOENT; }
bool StorageIoError::already_exists() const { return code == EEXIST; }

// Keeps the raw errno in code, which not_found and already_exists compare against ENOENT and
// EEXIST.
StorageIoError storage_os_error(int error_number) {
  return StorageIoError{static_cast<std::uint32_t>(error_number), std::strerror(error_number)};
}

// lstat does not follow a link at the path, so a link is reported as link rather than as the kind
// of entry it points to.
StorageResult<EntryKind> own_entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(storage_os_error(errno));
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  if (S_ISDIR(info.st_mode)) return EntryKind::directory;
  return EntryKind::other;
}

// The hand-over runs only after mkdir succeeds. If it fails, its error is returned even though the
// folder now exists.
StorageResult<void> make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(storage_os_error(errno));
  if (auto handed = hand_to_desktop_user(path)) return std::unexpected(storage_os_error(handed.value()));
  return {};
}

StorageResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_file_atomically(path, bytes, WriteMode::CreateNew); !written) {
    return std::unexpected(storage_os_error(written.error().value()));
  }
  return {};
}

StorageResult<void> remove_file(const std::filesystem::path& path) {
  if (auto removed = platform::delete_file(path); !removed) return std::unexpected(storage_os_error(removed.error().value()));
  return {};
}

StorageResult<void> hand_profile_to_desktop_user(const std::filesystem::path& dir) {
  if (auto error = hand_tree_to_desktop_user(dir)) return std::unexpected(storage_os_error(error.value()));
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// The child's report is "ok" on success, or "<code> <message>", where code is "-" if the body's
// error had none.
StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) {
  const std::optional<DesktopUser> user = other_desktop_user();
  // No other desktop user: the body runs here under the current identity, with no fork.
  if (!user) return body();


  int channel[2];
  // O_CLOEXEC keeps both pipe ends out of any program that another thread of this process execs.
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::unexpected(storage_os_error(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    return std::unexpected(storage_os_error(error));
  }
  if (child == 0) {
    // Child: drop to the desktop user for good, run the probe, report "<code> <message>".
    ::close(channel[0]);
    std::string report;
    // setgroups comes first and setgid before setuid, because once the uid is dropped the process
    // may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(user->gid)) != 0 || ::setuid(static_cast<uid_t>(user->uid)) != 0) {
      const int error = errno;
      report = std::to_string(error) + " " + std::strerror(error);
    } else if (auto result = body(); !result) {
      report = (result.error().code ? std::to_string(*result.error().code) : std::string("-")) + " " +
               result.error().message;
    } else {
      report = "ok";
    }
    // The report is written once; _exit then skips atexit handlers and the stdio buffers copied
    // from the parent.
    write_all(channel[1], report);
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file. That comes only when the child's write end closes, which is why the
  // parent closed its own copy first.
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  // Reaps the child so it does not stay a zombie; its exit status is not looked at.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (report == "ok") return {};
  // Nothing was read, for example because the child died before writing.
  if (report.empty()) return std::unexpected(StorageIoError{std::nullopt, "storage probe process ended without a result"});
  // Example: "13 Permission denied" gives code 13 and the message "Permission denied". "- disk
  // full" gives the message "disk full" with no code, since "-" does not parse.
  const auto space = report.find(' ');
  StorageIoError error{std::nullopt, space == std::string::npos ? report : report.substr(space + 1)};
  // With no space, substr(0, npos) is the whole report, which then parses as a code only if it is
  // all digits.
  const std::string code = report.substr(0, space);
  std::uint32_t number = 0;
  if (auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), number);
      ec == std::errc() && ptr == code.data() + code.size()) {
    error.code = number;
  }
  return std::unexpected(error);
}

}  // namespace tessaline::platform
