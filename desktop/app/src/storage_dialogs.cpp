/*
 * Builds and shows the storage check's two message boxes, both under the same caption: a yes/no
 * repair prompt and an error report. The report's text comes from failure_dialog_text, and both
 * the dialog and its standard-error fallback use it.
 */
#include "storage_dialogs.hpp"

#include <cstdio>

#include "tessaline/platform/dialogs.hpp"

namespace tessaline::desktop::app {

namespace {
constexpr const char* kCaption = "Tessaline";
}

const char* const kRepairPromptText =
    "Windows has blocked access to the app's interface data.\n\n"
    "Create a new private interface folder? Your saved account and subscription will be kept. "
    "The previous folder will not be deleted.\n\n"
    "Choose Yes to repair, or No to close the app.";

std::string failure_dialog_text(const StorageFailure& failure) {
  // A missing OS error reads "None" and a present one reads "Some(n)", so an os_error of 5 ends
  // the text with "Storage check: <stage> / Some(5)".
  const std::string code = failure.os_error ? "Some(" + std::to_string(*failure.os_error) + ")" : "None";
  return std::string(
             "Tessaline could not open its interface storage. Your account data has not been deleted.\n\n"
             "Please send support a screenshot of this message. Do not uninstall the app or clear its data.\n\n"
             "Storage check: ") +
         failure.stage + " / " + code;
}

bool show_repair_prompt() {
  const platform::MessageBoxOptions options{platform::MessageBoxButtons::yes_no, platform::MessageBoxIcon::question, true};
  return platform::show_message_box(kCaption, kRepairPromptText, options) == platform::MessageBoxResult::yes;
}

void show_failure_dialog(const StorageFailure& failure) {
  const std::string text = failure_dialog_text(failure);
  const platform::MessageBoxOptions options{platform::MessageBoxButtons::ok, platform::MessageBoxIcon::error, false};
  // Only a box that could not be shown at all gives failed; the same text then goes to standard
  // error so the report is not lost.
  if (platform::show_message_box(kCaption, text, options) == platform::MessageBoxResult::failed) {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace tessaline::desktop::app
