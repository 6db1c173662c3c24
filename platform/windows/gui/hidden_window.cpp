/*
 * Creates the GUI layer's invisible top-level windows and lets each window procedure reach its C++
 * object. The pointer passed to create_hidden_window is stored in the window's user data on
 * WM_NCCREATE. self_of reads it back, and gives null for messages that arrive before it is stored.
 * hidden_window_default drops WM_CLOSE, so only DestroyWindow ends such a window.
 */
#include "hidden_window.hpp"

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform::win {

void keep_self(HWND window, UINT message, LPARAM lparam) {
  if (message != WM_NCCREATE) return;
  const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

LRESULT hidden_window_default(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Returning 0 without calling DefWindowProcW is what keeps the close from destroying the window.
  if (message == WM_CLOSE) return 0;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

Result<HWND> create_hidden_window(const wchar_t* class_name, const wchar_t* title, WNDPROC procedure, void* self) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name;
  // A class that is already registered, as with a second object of the same kind, is reused and
  // keeps the window procedure of its first registration.
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("cannot register the window class: " + last_os_error_text());
  }
  // A tool window is never on the taskbar or in Alt+Tab; it is never shown.
  HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, class_name, title, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                                  self);
  if (window == nullptr) return fail("cannot create the window: " + last_os_error_text());
  return window;
}

}  // namespace tessaline::platform::win
