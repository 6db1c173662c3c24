#include "view_window.hpp"

namespace tessaline::standins::webview2 {
namespace {

constexpr wchar_t kViewWindowClass[] = L"TessalineWebView2StandinView";

LRESULT CALLBACK view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCHITTEST:
      // The runtime's window takes every point it covers as its page's, edges included.
      return HTCLIENT;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      // One colour stands for the page, so a screenshot shows where the web view lies.
      PAINTSTRUCT paint{};
      HDC dc = ::BeginPaint(window, &paint);
      HBRUSH brush = ::CreateSolidBrush(RGB(0, 32, 94));
      ::FillRect(dc, &paint.rcPaint, brush);
      ::DeleteObject(brush);
      ::EndPaint(window, &paint);
      return 0;
    }
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

HWND create_view_window(HWND parent, const RECT& bounds) {
  static const bool registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = view_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.lpszClassName = kViewWindowClass;
    return ::RegisterClassW(&window_class) != 0;
  }();
  if (!registered) return nullptr;
  return ::CreateWindowExW(0, kViewWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, bounds.left, bounds.top,
                           bounds.right - bounds.left, bounds.bottom - bounds.top, parent, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

}  // namespace tessaline::standins::webview2
