#pragma once
// The two message boxes of the storage check: the repair prompt and the failure report.

#include <string>

#include "profile_check.hpp"

namespace tessaline::desktop::app {

extern const char* const kRepairPromptText;

std::string failure_dialog_text(const StorageFailure& failure);

// Yes = true; No, or a prompt that cannot be shown, = false.
bool show_repair_prompt();

// Shown for every failure but a declined repair. Written to standard error as well when no
// dialog can be shown.
void show_failure_dialog(const StorageFailure& failure);

}  // namespace tessaline::desktop::app
