#pragma once
// The window the runtime puts over the controller's bounds inside the parent window: pointer
// input there reaches it, not the parent, as with Microsoft's runtime.
#include <windows.h>

namespace tessaline::standins::webview2 {

// A visible child of `parent` covering `bounds` (client coordinates); nullptr when it cannot be made.
HWND create_view_window(HWND parent, const RECT& bounds);

}  // namespace tessaline::standins::webview2
