#include "tessaline/platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "tessaline/platform/user_folders.hpp"

namespace tessaline::platform {
namespace {

std::unexpected<AutostartError> failure(AutostartError::Stage stage, int err) {
  return std::unexpected(AutostartError{stage, std::error_code(err, std::system_category())});
}

std::optional<std::filesystem::path> autostart_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

std::filesystem::path entry_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".desktop");
}

// Characters that make an Exec argument need quotes.
bool needs_quotes(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

// The string-value escapes of a desktop entry, applied to the whole Exec value last.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool entry_hidden(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && (line == "Hidden=true" || line == "Hidden = true")) return true;
  }
  return false;
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  std::string arg;
  bool quote = argument.empty();
  for (char c : argument) {
    if (needs_quotes(c)) quote = true;
    if (c == '%') {
      arg += "%%";  // a lone % would start a field code
    } else if (c == '"' || c == '`' || c == '$' || c == '\\') {
      arg += '\\';
      arg += c;
    } else {
      arg += c;
    }
  }
  if (quote) arg = '"' + arg + '"';
  return escape_string_value(arg);
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& exe) {
  // The path always goes in quotes, as the Run value holds it on Windows.
  std::string exec = desktop_exec_argument(exe.string());
  if (exec.front() != '"') exec = '"' + exec + '"';
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + escape_string_value(name) + "\n";
  out += "Exec=" + exec + "\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool autostart_entry_present(std::string_view name) {
  auto dir = autostart_dir();
  if (!dir) return false;
  const auto path = entry_path(*dir, name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return !entry_hidden(path);
}

std::expected<void, AutostartError> write_autostart_entry(std::string_view name, const std::filesystem::path& exe) {
  auto dir = autostart_dir();
  if (!dir) return failure(AutostartError::Stage::Open, ENOENT);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failure(AutostartError::Stage::Open, ec.value());

  const auto path = entry_path(*dir, name);
  const std::string text = autostart_entry_text(name, exe);
  const std::string temp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(AutostartError::Stage::Write, errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { err = errno; break; }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failure(AutostartError::Stage::Write, err);
  }
  return {};
}

std::expected<void, AutostartError> remove_autostart_entry(std::string_view name) {
  auto dir = autostart_dir();
  if (!dir) return failure(AutostartError::Stage::Open, ENOENT);
  const auto path = entry_path(*dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(AutostartError::Stage::Write, errno);
  return {};
}

}  // namespace tessaline::platform
