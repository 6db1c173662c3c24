/*
 * Shows a modal GTK message box and maps the button chosen to a MessageBoxResult; fatal failures
 * go to standard error instead. GTK is initialised on each call, and when no display can be opened
 * the box reports failed without showing anything.
 */
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "tessaline/platform/dialogs.hpp"

namespace tessaline::platform {

MessageBoxResult show_message_box(std::string_view caption, std::string_view text, MessageBoxOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return MessageBoxResult::failed;

  const GtkMessageType type = options.icon == MessageBoxIcon::error      ? GTK_MESSAGE_ERROR
                              : options.icon == MessageBoxIcon::question ? GTK_MESSAGE_QUESTION
                                                                         : GTK_MESSAGE_OTHER;
  const bool yes_no = options.buttons == MessageBoxButtons::yes_no;
  const std::string body(text);
  // The text goes through "%s" so that percent signs in it are shown as they are, not read as
  // format directives.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                             "%s", body.c_str());
  if (dialog == nullptr) return MessageBoxResult::failed;
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (yes_no) {
    // The default response is the button Enter activates; a yes/no box can make "No" the default.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), options.second_button_default ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // After the dialog is destroyed, pending events are run so it is gone from the screen before the
  // caller continues.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();

  switch (response) {
    case GTK_RESPONSE_YES: return MessageBoxResult::yes;
    case GTK_RESPONSE_NO: return MessageBoxResult::no;
    case GTK_RESPONSE_OK: return MessageBoxResult::ok;
    default: return yes_no ? MessageBoxResult::no : MessageBoxResult::ok;  // closed without a choice
  }
}

// Standard error is seen here (a terminal, the session's log): no box.
void report_fatal_failure(std::string_view, std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace tessaline::platform
