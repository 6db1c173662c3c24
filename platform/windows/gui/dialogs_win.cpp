// MessageBoxW with no owner: usable before any window exists, on any thread.
#include <windows.h>

#include <cstdio>

#include "gui_seam.hpp"
#include "tessaline/platform/dialogs.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using win::to_wide;

// This is the button given when no real choice is made. An ok box gives ok; a yes/no box gives no
// when second_button_default is set, else yes. The seam uses it, and so does a box closed without
// a choice.
MessageBoxResult default_answer(MessageBoxOptions options) {
  if (options.buttons == MessageBoxButtons::ok) return MessageBoxResult::ok;
  return options.second_button_default ? MessageBoxResult::no : MessageBoxResult::yes;
}

// Gives the names for the seam log's "default" and "answer" fields; failed, or any value outside
// the enum, falls through to "failed".
const char* name_of(MessageBoxResult result) {
  switch (result) {
    case MessageBoxResult::ok: return "ok";
    case MessageBoxResult::yes: return "yes";
    case MessageBoxResult::no: return "no";
    case MessageBoxResult::failed: break;
  }
  return "failed";
}

// The seam's answer: one the box's buttons can give, else its default button.
MessageBoxResult seam_answer(MessageBoxOptions options) {
  const auto answer = win::seam::answer();
  // With TESSALINE_GUI_SEAM_ANSWER=no on a yes/no box the result is no. With "ok" on the same box,
  // or any answer on an ok box, the box's default is returned.
  if (options.buttons == MessageBoxButtons::yes_no && answer) {
    if (*answer == "yes") return MessageBoxResult::yes;
    if (*answer == "no") return MessageBoxResult::no;
  }
  return default_answer(options);
}

}  // namespace

MessageBoxResult show_message_box(std::string_view caption, std::string_view text, MessageBoxOptions options) {
  const bool yes_no = options.buttons == MessageBoxButtons::yes_no;
  // While the seam log is on, no box is shown: the event and the answer taken from the seam are
  // logged and that answer is returned.
  if (win::seam::logging()) {
    const MessageBoxResult answer = seam_answer(options);
    win::seam::log({{"event", "message-box"},
                    {"caption", std::string(caption)},
                    {"text", std::string(text)},
                    {"buttons", yes_no ? "yes_no" : "ok"},
                    {"icon", options.icon == MessageBoxIcon::error      ? "error"
                             : options.icon == MessageBoxIcon::question ? "question"
                                                                        : "none"},
                    {"default", name_of(default_answer(options))},
                    {"answer", name_of(answer)}});
    return answer;
  }

  // With no owner window, the box is brought to the front and kept above other windows so it does
  // not open hidden behind them.
  UINT type = (yes_no ? MB_YESNO : MB_OK) | MB_SETFOREGROUND | MB_TOPMOST;
  if (options.icon == MessageBoxIcon::error) type |= MB_ICONERROR;
  if (options.icon == MessageBoxIcon::question) type |= MB_ICONQUESTION;
  // This makes No the default button, so Enter gives the same answer as default_answer and the
  // seam.
  if (yes_no && options.second_button_default) type |= MB_DEFBUTTON2;
  switch (::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), type)) {
    case IDOK: return MessageBoxResult::ok;
    case IDYES: return MessageBoxResult::yes;
    case IDNO: return MessageBoxResult::no;
    // MessageBoxW returns 0 when the box could not be shown at all.
    case 0: return MessageBoxResult::failed;
    default: return default_answer(options);  // closed without a choice
  }
}

// A GUI-subsystem program's standard error goes nowhere a user sees: the same text in a box too.
void report_fatal_failure(std::string_view caption, std::string_view text) {
  // The text is written and flushed first, so it reaches standard error even if the box fails or
  // the process ends while the box is open.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  show_message_box(caption, text, {MessageBoxButtons::ok, MessageBoxIcon::error, false});
}

}  // namespace tessaline::platform
