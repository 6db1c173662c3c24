// Posts to a running tessaline-vpn.exe what a user or the system would cause, for trying the
// program by hand under Wine:
//   tessaline-gui-driver tray-left | tray-right | menu <command> | hotkey | close | quit | show-state
//                        | hit-test <x> <y>
// (hit-test: the WM_NCHITTEST answer, as HT* number, of the window the system gives the pointer to at
// that screen point: the main window, or one inside it such as the web view's.)
// (<command>: the number the tray-added line of TESSALINE_GUI_SEAM_LOG gives a menu item).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop_driver.hpp"

namespace {

using namespace tessaline::e2e::desktop;

HWND find_any(const wchar_t* window_class) {
  HWND window = ::FindWindowW(window_class, nullptr);
  return window ? window : ::FindWindowExW(HWND_MESSAGE, nullptr, window_class, nullptr);
}

int usage() {
  std::fputs("usage: tessaline-gui-driver tray-left | tray-right | menu <command> | hotkey | close | quit | show-state"
             " | hit-test <x> <y>\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string action = argv[1];
  const HWND main_window = ::FindWindowW(nullptr, L"Tessaline");
  if (action == "tray-left" || action == "tray-right" || action == "menu") {
    const HWND tray = find_any(kTrayClass);
    if (!tray) return std::fputs("no tray window\n", stderr), 1;
    if (action == "menu") {
      if (argc < 3) return usage();
      return ::PostMessageW(tray, WM_COMMAND, std::strtoul(argv[2], nullptr, 10), 0) ? 0 : 1;
    }
    return ::PostMessageW(tray, kTrayCallback, 1, action == "tray-left" ? WM_LBUTTONUP : WM_RBUTTONUP) ? 0 : 1;
  }
  if (action == "hotkey") {
    const HWND shortcut = find_any(kShortcutClass);
    return shortcut && ::PostMessageW(shortcut, WM_HOTKEY, 1, 0) ? 0 : 1;
  }
  if (action == "quit") {
    const HWND quit = find_any(kQuitClass);
    return quit && ::PostMessageW(quit, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (action == "close") return main_window && ::PostMessageW(main_window, WM_CLOSE, 0, 0) ? 0 : 1;
  if (action == "show-state") {
    if (!main_window) return std::puts("no main window"), 1;
    RECT rect{};
    ::GetWindowRect(main_window, &rect);
    std::printf("visible=%d rect=%ld,%ld,%ld,%ld\n", ::IsWindowVisible(main_window) ? 1 : 0, rect.left, rect.top, rect.right,
                rect.bottom);
    return 0;
  }
  if (action == "hit-test") {
    if (argc < 4) return usage();
    if (!main_window) return std::puts("no main window"), 1;
    const POINT at{std::atoi(argv[2]), std::atoi(argv[3])};
    const HWND window = ::WindowFromPoint(at);
    DWORD_PTR hit = 0;
    if (!window || !::SendMessageTimeoutW(window, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y), SMTO_ABORTIFHUNG, 10000, &hit)) {
      return 1;
    }
    const char* by = window == main_window                             ? "main window"
                     : ::GetAncestor(window, GA_ROOT) == main_window ? "a window inside the main one"
                                                                     : "another window";
    std::printf("hit=%lld by %s\n", static_cast<long long>(static_cast<LRESULT>(hit)), by);
    return 0;
  }
  return usage();
}
