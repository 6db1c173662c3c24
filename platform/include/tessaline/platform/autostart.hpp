#pragma once
// Start at log-on for the current user (a Run value on Windows). On Linux an XDG autostart
// entry <config>/autostart/<name>.desktop whose Exec line starts the program.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaline::platform {

struct AutostartError {
  enum class Stage {
    Open,   // the entry's folder cannot be resolved or created
    Write,  // the entry cannot be written or removed
  };
  Stage stage = Stage::Open;
  std::error_code code;
};

// True when an entry of that name is there and would start the program; never fails.
bool autostart_entry_present(std::string_view name);

// Writes the entry that starts `exe` with no arguments (replacing any entry of that name).
std::expected<void, AutostartError> write_autostart_entry(std::string_view name,
                                                          const std::filesystem::path& exe);

// Removes the entry; an absent entry is a success. Both directions open (create) the folder
// first, so a folder that cannot be had is the Open stage either way.
std::expected<void, AutostartError> remove_autostart_entry(std::string_view name);

// Pure helpers of the entry's text, apart for testing.
// One argument quoted for an Exec line, then escaped as a desktop-entry string value.
std::string desktop_exec_argument(std::string_view argument);
// True when the entry's main group has a non-empty Exec and is neither hidden nor switched off
// (X-GNOME-Autostart-enabled=false).
bool autostart_entry_starts_program(std::string_view text);
// The whole entry file.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& exe);

}  // namespace tessaline::platform
