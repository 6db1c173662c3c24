#pragma once
// Test-only seams of the Windows GUI layer, each off unless its variable is set (read at each use):
//   TESSALINE_GUI_SEAM_LOG=<file>         one JSON line appended per tray, shortcut, quit-request and
//                                         message-box event; a message box or tray menu then does not
//                                         show (nothing on a test display to close it)
//   TESSALINE_GUI_SEAM_ANSWER=ok|yes|no   what such a message box answers (default: its default button)
//   TESSALINE_GUI_SEAM_FAIL_TRAY=1        every attempt to add the tray icon fails
//   TESSALINE_GUI_SEAM_RUNTIME_WAIT_MS=<n> how long the window waits for each answer of the runtime
// The end-to-end tests under Wine read the log: Wine draws tray icons and boxes in windows of its own.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessaline::platform::win::seam {

bool logging();
// Appends `event` as one line; nothing when the log is off or cannot be written.
void log(const nlohmann::json& event);
// The value of TESSALINE_GUI_SEAM_ANSWER, when set.
std::optional<std::string> answer();
bool fail_tray();
// The value of TESSALINE_GUI_SEAM_RUNTIME_WAIT_MS, when set to a number of milliseconds.
std::optional<long long> runtime_wait_ms();

}  // namespace tessaline::platform::win::seam
