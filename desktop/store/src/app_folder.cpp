#include "tessaline/desktop/store/app_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <atomic>
#include <string>

#include "tessaline/platform/user_folders.hpp"

namespace tessaline::desktop::store {
namespace {

std::unexpected<CommandError> errno_failure(int err) { return std::unexpected(CommandError::storage(io_error_text(err))); }

}  // namespace

std::expected<void, CommandError> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return {};  // an existing entry is used as it is
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(storage_error(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure(errno);
  return {};
}

std::expected<std::filesystem::path, CommandError> app_data_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(CommandError::storage("APPDATA not resolvable"));
  auto dir = *roaming / kAppFolderName;
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<void, CommandError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_failure(errno);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { err = errno; break; }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return errno_failure(err);
  }
  // Make the rename itself survive a crash.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<std::string, CommandError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_failure(errno);
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errno_failure(err);
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tessaline::desktop::store
