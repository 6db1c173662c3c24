/*
 * Keeps a per-user desktop autostart entry for a program in the autostart folder under the user
 * config folder. autostart_entry_text builds the entry, quoting and escaping the program path;
 * write_autostart_entry stores it atomically and remove_autostart_entry deletes it, both after
 * open_autostart_dir has created the folder. autostart_entry_present only reads and parses an
 * existing entry. Failures carry the stage, Open or Write, and an errno as a system error code.
 */
#include "tessaline/platform/autostart.hpp"

#include <cerrno>
#include <string>

#include "tessaline/platform/files.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::platform {
namespace {

// The errno becomes a system_category error code, tagged with the stage that failed.
std::unexpected<AutostartError> failure(AutostartError::Stage stage, int err) {
  return std::unexpected(AutostartError{stage, std::error_code(err, std::system_category())});
}

std::optional<std::filesystem::path> autostart_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

// For example, the name app gives dir/app.desktop.
std::filesystem::path entry_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".desktop");
}

// Characters that make an Exec argument need quotes.
bool needs_quotes(char c) {
  switch (c) {
    // Any one of these characters makes desktop_exec_argument wrap the whole argument in double
    // quotes.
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
  // Every backslash is doubled, so the backslashes that desktop_exec_argument adds survive a
  // reader's string-value unescape.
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

// A trailing carriage return is also dropped, so lines ending in CRLF compare the same as LF
// lines.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The folder as the Run key is opened on Windows: created when missing, for both directions.
std::expected<std::filesystem::path, AutostartError> open_autostart_dir() {
  auto dir = autostart_dir();
  // A missing config folder is reported as ENOENT.
  if (!dir) return failure(AutostartError::Stage::Open, ENOENT);
  if (auto made = create_private_dirs(*dir); !made) return failure(AutostartError::Stage::Open, made.error().value());
  std::error_code ec;
  // create_private_dirs accepts any existing entry, so a file at this path is only caught here; a
  // failed stat also makes is_directory false and is reported as ENOTDIR.
  if (!std::filesystem::is_directory(*dir, ec)) return failure(AutostartError::Stage::Open, ENOTDIR);
  return *dir;
}

}  // namespace

bool autostart_entry_starts_program(std::string_view text) {
  bool in_main_group = false;
  bool has_exec = false;
  bool hidden = false;
  bool disabled = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, end));
    // A last line without a newline is taken whole and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the main group, so keys in later groups are ignored.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    // A repeated key overrides the earlier one: Exec=/bin/app followed by Exec= leaves has_exec
    // false.
    if (key == "Exec") has_exec = !value.empty();
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") disabled = value == "false";
  }
  return has_exec && !hidden && !disabled;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string arg;
  // An empty argument is quoted, giving "", so it still counts as an argument.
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
  // The string-value escape comes last: a"b becomes a\"b, then "a\"b", then "a\\"b" in the file.
  return escape_string_value(arg);
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& exe) {
  // The path always goes in quotes, as the Run value holds it on Windows.
  std::string exec = desktop_exec_argument(exe.string());
  // A path with no special character, such as /usr/bin/app, comes back bare and is wrapped here;
  // an empty path already yields a pair of quotes.
  if (exec.front() != '"') exec = '"' + exec + '"';
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + escape_string_value(name) + "\n";
  out += "Exec=" + exec + "\n";
  // Together with the Exec line, this makes the entry pass autostart_entry_starts_program.
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool autostart_entry_present(std::string_view name) {
  auto dir = autostart_dir();
  if (!dir) return false;
  const auto path = entry_path(*dir, name);
  std::error_code ec;
  // is_regular_file follows links and is false on any error, so a missing folder or entry yields
  // false without creating anything.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto text = read_file(path);
  return text && autostart_entry_starts_program(*text);
}

std::expected<void, AutostartError> write_autostart_entry(std::string_view name, const std::filesystem::path& exe) {
  auto dir = open_autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto written = write_file_atomically(entry_path(*dir, name), autostart_entry_text(name, exe)); !written) {
    return failure(AutostartError::Stage::Write, written.error().value());
  }
  return {};
}

std::expected<void, AutostartError> remove_autostart_entry(std::string_view name) {
  auto dir = open_autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  // A missing entry counts as removed, so removing twice succeeds; the folder is still created by
  // open_autostart_dir.
  if (auto removed = delete_file(entry_path(*dir, name)); !removed && removed.error().value() != ENOENT) {
    return failure(AutostartError::Stage::Write, removed.error().value());
  }
  return {};
}

}  // namespace tessaline::platform
