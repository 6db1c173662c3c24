// The Windows requests to end: the end of the user's session (WM_QUERYENDSESSION, WM_ENDSESSION)
// and a close sent from outside (WM_CLOSE, as "end task" sends it), to a hidden window of its own.
// For a test driver: class "TessalineQuitWindow", title "Tessaline quit request"; it may post
// WM_CLOSE, WM_QUERYENDSESSION or WM_ENDSESSION (wParam TRUE) to it.
#include "tessaline/platform/quit_signals.hpp"

#include <windows.h>

#include <functional>
#include <utility>

#include "gui_seam.hpp"
#include "hidden_window.hpp"

namespace tessaline::platform {
namespace {

constexpr const wchar_t* kClass = L"TessalineQuitWindow";
constexpr const wchar_t* kTitle = L"Tessaline quit request";

void report(std::function<void()>& handler, const char* message) {
  win::seam::log({{"event", "quit-request"}, {"message", message}});
  if (handler) handler();
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  win::keep_self(window, message, lparam);
  auto* handler = win::self_of<std::function<void()>>(window);
  switch (message) {
    case WM_QUERYENDSESSION:
      // The quit starts now, while the session still waits: after WM_ENDSESSION the process may
      // be ended at any moment. Ending is never refused.
      if (handler) report(*handler, "WM_QUERYENDSESSION");
      return TRUE;
    case WM_ENDSESSION:
      if (handler && wparam) report(*handler, "WM_ENDSESSION");
      return 0;
    case WM_CLOSE:
      if (handler) report(*handler, "WM_CLOSE");
      return 0;
    default: break;
  }
  return win::hidden_window_default(window, message, wparam, lparam);
}

}  // namespace

void on_quit_request(std::function<void()> handler) {
  // Kept for the life of the process, as the window that calls it.
  auto* kept = new std::function<void()>(std::move(handler));
  (void)win::create_hidden_window(kClass, kTitle, procedure, kept);
}

}  // namespace tessaline::platform
