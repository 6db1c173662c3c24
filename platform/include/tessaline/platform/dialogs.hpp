#pragma once
// Modal message boxes without an owner window, usable before any window exists.

#include <string_view>

namespace tessaline::platform {

enum class MessageBoxButtons { ok, yes_no };
enum class MessageBoxIcon { none, error, question };

// What the user chose; `failed` when the box could not be shown at all.
enum class MessageBoxResult { failed, ok, yes, no };

struct MessageBoxOptions {
  MessageBoxButtons buttons = MessageBoxButtons::ok;
  MessageBoxIcon icon = MessageBoxIcon::none;
  bool second_button_default = false;  // for yes_no: No is the default
};

MessageBoxResult show_message_box(std::string_view caption, std::string_view text, MessageBoxOptions options);

// A failure that ends the program, told before it ends: on standard error, and where a program has
// no visible standard error (a Windows GUI program) also in an error box with the same text.
// Returns once told.
void report_fatal_failure(std::string_view caption, std::string_view text);

}  // namespace tessaline::platform
