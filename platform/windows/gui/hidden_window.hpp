#pragma once
// The GUI layer's own invisible top-level windows (tray, shortcuts, quit requests): top-level
// rather than message-only, because only top-level windows get the shell's broadcasts
// ("TaskbarCreated", the end of the session) and can be found by class by a test driver.

#include <windows.h>

#include "tessaline/common/error.hpp"

namespace tessaline::platform::win {

// On the calling thread, whose message loop then serves it. `procedure` finds `self` with
// self_of() (set before WM_CREATE returns) and ends with hidden_window_default().
Result<HWND> create_hidden_window(const wchar_t* class_name, const wchar_t* title, WNDPROC procedure, void* self);

template <class T>
T* self_of(HWND window) {
  return reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Stores the creation parameter for self_of(); call first in each window procedure.
void keep_self(HWND window, UINT message, LPARAM lparam);

// The system's handling, except that a close sent from outside (as the task manager's "end task"
// sends to every top-level window) does not destroy the window: the quit window answers it.
LRESULT hidden_window_default(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace tessaline::platform::win
