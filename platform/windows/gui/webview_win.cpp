// The host's factory, the engine's identity, the UI thread's queue and loop, and what is done
// to a window as a whole.

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "icon_image.hpp"
#include "gui_seam.hpp"
#include "tessaline/platform/os_error.hpp"
#include "webview2_text.hpp"
#include "webview_win_host.hpp"
#include "wide.hpp"

namespace tessaline::platform {

using win::WinWebviewHost;

// COM is set up first, the loader is loaded next, the runtime's presence is checked, and only then
// is the host made; each early failure undoes COM itself. S_FALSE, for a thread already in a
// single-threaded apartment, also counts as success and needs its own CoUninitialize.
// RPC_E_CHANGED_MODE did not initialise anything, so nothing is undone for it.
Result<std::unique_ptr<WebviewHost>> WebviewHost::create(std::string scheme, WebviewHandler& handler) {
  // WebView2 calls back on the thread that made it, through its message loop: a single-threaded
  // apartment.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (com == RPC_E_CHANGED_MODE) return fail("the UI thread already runs COM multi-threaded; WebView2 needs one apartment");
  const bool com_initialised = SUCCEEDED(com);
  auto uninitialise = [&] {
    if (com_initialised) ::CoUninitialize();
  };
  auto loader = win::WebView2Loader::load();
  if (!loader) {
    uninitialise();
    return std::unexpected(loader.error());
  }
  if (!loader->available_version()) {
    uninitialise();
    return fail(win::runtime_missing_text());
  }
  // From here the host owns the loader and the COM initialisation; if start() fails, destroying
  // the host frees the library and calls CoUninitialize.
  auto host = std::make_unique<WinWebviewHost>(std::move(scheme), handler, std::move(*loader), com_initialised);
  if (auto started = host->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<WebviewHost>(std::move(host));
}

std::string WebviewHost::page_origin(std::string_view scheme) { return win::webview2_page_origin(scheme); }

std::string WebviewHost::engine_name() { return "WebView2"; }

// Each call loads and frees its own copy of the loader; 0 means no loader, no runtime, or a
// version text that does not start with a number.
unsigned WebviewHost::engine_major_version() {
  auto loader = win::WebView2Loader::load();
  if (!loader) return 0;
  const auto version = loader->available_version();
  return version ? win::browser_major_version(*version) : 0;
}

}  // namespace tessaline::platform

namespace tessaline::platform::win {
namespace {

// A private message id, sent only to the queue window, that tells it to run the queued work.
constexpr UINT kDrainMessage = WM_APP + 1;

HINSTANCE this_module() { return ::GetModuleHandleW(nullptr); }

}  // namespace

WinWebviewHost::WinWebviewHost(std::string scheme, WebviewHandler& handler, WebView2Loader loader,
                               bool com_initialised)
    : scheme_(std::move(scheme)),
      origin_(webview2_page_origin(scheme_)),
      handler_(handler),
      loader_(std::move(loader)),
      com_initialised_(com_initialised),
      ui_thread_(::GetCurrentThreadId()) {}

// Each window's controller is closed and its COM references released before its native window is
// destroyed; the environment is released after every window, and COM is uninitialised last, once
// no COM reference is left.
WinWebviewHost::~WinWebviewHost() {
  destroying_ = true;
  for (auto& [label, window] : windows_) {
    if (window->controller) window->controller->lpVtbl->Close(window->controller.get());
    window->view.reset();
    window->controller.reset();
    if (window->hwnd != nullptr) ::DestroyWindow(window->hwnd);
  }
  windows_.clear();
  environment_.reset();
  if (queue_window_ != nullptr) ::DestroyWindow(queue_window_);
  if (icon_big_ != nullptr) ::DestroyIcon(icon_big_);
  if (icon_small_ != nullptr) ::DestroyIcon(icon_small_);
  if (com_initialised_) ::CoUninitialize();
}

// Both window classes tolerate an existing registration, so a second host in the same process
// still starts. The queue window is message-only (HWND_MESSAGE) and stores `this` in its user data
// so that queue_proc can find the host.
Result<void> WinWebviewHost::start() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &WinWebviewHost::window_proc;
  window_class.hInstance = this_module();
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = kWebviewWindowClass;
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("cannot register the web view's window class: " + last_os_error_text());
  }
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof queue_class;
  queue_class.lpfnWndProc = &WinWebviewHost::queue_proc;
  queue_class.hInstance = this_module();
  queue_class.lpszClassName = kWebviewQueueClass;
  if (::RegisterClassExW(&queue_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("cannot register the UI queue's window class: " + last_os_error_text());
  }
  queue_window_ = ::CreateWindowExW(0, kWebviewQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(),
                                    nullptr);
  if (queue_window_ == nullptr) return fail("cannot create the UI queue's window: " + last_os_error_text());
  ::SetWindowLongPtrW(queue_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return {};
}

LRESULT CALLBACK WinWebviewHost::queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDrainMessage) {
    // The user data is zero until start() stores the host, so a drain message arriving earlier is
    // ignored.
    if (auto* self = reinterpret_cast<WinWebviewHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->drain();
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Callable from any thread, since the queue is guarded by the mutex. drain_scheduled_ keeps at
// most one drain message pending: three posts before the UI thread runs give one message and one
// batch of three.
void WinWebviewHost::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    ::PostMessageW(queue_window_, kDrainMessage, 0, 0);
  }
}

// While a drain is deferred, drain_scheduled_ stays true, so further posts only queue; wait_until
// posts the message again once the outermost wait ends.
void WinWebviewHost::drain() {
  // Work queued while a window waits for the runtime runs after that wait, not inside it.
  if (waiting_ > 0) {
    drain_deferred_ = true;
    return;
  }
  for (;;) {
    // Each batch runs outside the lock, so work may post more work; that lands in the next round
    // of the loop.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        // Cleared under the lock, so a post racing with the end of the drain sees false and
        // schedules a new message.
        drain_scheduled_ = false;
        return;
      }
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
  }
}

namespace {

// A runtime that never answers must not leave the program running with no window: past this, the
// start fails with its dialog. A first start of the runtime on a slow machine takes seconds.
std::chrono::milliseconds runtime_answer_limit() {
  if (const auto ms = seam::runtime_wait_ms()) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(60);
}

}  // namespace

// A nested message pump that runs until a callback sets `done`, a WM_QUIT arrives, or the time
// limit passes. waiting_ counts nested waits, and the deferred drain is posted again only when the
// outermost one ends.
WinWebviewHost::WaitEnd WinWebviewHost::wait_until(const bool& done) {
  ++waiting_;
  WaitEnd end = WaitEnd::Done;
  const auto deadline = std::chrono::steady_clock::now() + runtime_answer_limit();
  MSG message;
  while (!done) {
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(message.wParam));  // for the outer loop
        end = WaitEnd::Ending;
        break;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
      continue;
    }
    // Rounding up means a remainder of 0.4 ms waits 1 ms instead of 0, which would spin without
    // sleeping.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end = WaitEnd::TimedOut;
      break;
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  --waiting_;
  if (waiting_ == 0 && drain_deferred_) {
    drain_deferred_ = false;
    ::PostMessageW(queue_window_, kDrainMessage, 0, 0);
  }
  return end;
}

// When quit ran before run(), no loop is entered and the stored exit code comes back at once.
// GetMessageW returns 0 on WM_QUIT and -1 on error, and either ends the loop.
int WinWebviewHost::run() {
  if (!quit_requested_) {
    running_ = true;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    running_ = false;
  }
  return exit_code_;
}

void WinWebviewHost::quit(int exit_code) {
  // Runs on the UI thread through the queue, and only the first quit's exit code is kept; before
  // run() only the flag is set, which run() checks.
  post([this, exit_code] {
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = exit_code;
    if (running_) ::PostQuitMessage(exit_code);
  });
}

namespace {

void show_window(WebviewWindow& w) {
  // A pending maximize is used up by the first show; after that a minimised window is restored
  // rather than merely shown.
  if (std::exchange(w.maximize_when_shown, false)) {
    ::ShowWindow(w.hwnd, SW_SHOWMAXIMIZED);
  } else {
    ::ShowWindow(w.hwnd, ::IsIconic(w.hwnd) ? SW_RESTORE : SW_SHOW);
  }
}

}  // namespace

bool WinWebviewHost::show(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  show_window(*w);
  return true;
}

bool WinWebviewHost::hide(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  ::ShowWindow(w->hwnd, SW_HIDE);
  return true;
}

bool WinWebviewHost::focus(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  show_window(*w);
  ::SetForegroundWindow(w->hwnd);
  if (w->controller) w->controller->lpVtbl->MoveFocus(w->controller.get(), wv2::kMoveFocusProgrammatic);
  return true;
}

bool WinWebviewHost::minimize(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  ::ShowWindow(w->hwnd, SW_MINIMIZE);
  return true;
}

bool WinWebviewHost::unminimize(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  if (::IsIconic(w->hwnd)) ::ShowWindow(w->hwnd, SW_RESTORE);
  return true;
}

bool WinWebviewHost::maximize(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  ::ShowWindow(w->hwnd, SW_MAXIMIZE);
  return true;
}

bool WinWebviewHost::unmaximize(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  if (::IsZoomed(w->hwnd)) ::ShowWindow(w->hwnd, SW_RESTORE);
  return true;
}

bool WinWebviewHost::start_dragging(const std::string& label) {
  WebviewWindow* w = find(label);
  if (w == nullptr) return false;
  // The page asks while its button is down; when it is already up there is nothing to drag.
  const int button = ::GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  if ((::GetAsyncKeyState(button) & 0x8000) == 0) return true;
  // The system's own move loop, as if the caption had been grabbed.
  ::ReleaseCapture();
  ::SendMessageW(w->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  return true;
}

std::optional<bool> WinWebviewHost::is_visible(const std::string& label) const {
  const WebviewWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  return ::IsWindowVisible(w->hwnd) != FALSE;
}

std::optional<bool> WinWebviewHost::is_maximized(const std::string& label) const {
  const WebviewWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  return ::IsZoomed(w->hwnd) != FALSE;
}

void WinWebviewHost::set_default_icon(const std::uint8_t* rgba, int width, int height) {
  if (rgba == nullptr || width <= 0 || height <= 0) return;
  // Four bytes per pixel, so a 32 by 32 image is 4096 bytes. The big icon is made at the larger
  // side, the small one at the system's small-icon width.
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  HICON icon = icon_from_rgba(rgba, bytes, width, height, std::max(width, height));
  // When the big icon cannot be made, the old icons stay in place and no window is changed.
  if (icon == nullptr) return;
  if (icon_big_ != nullptr) ::DestroyIcon(icon_big_);
  if (icon_small_ != nullptr) ::DestroyIcon(icon_small_);
  icon_big_ = icon;
  icon_small_ = icon_from_rgba(rgba, bytes, width, height, ::GetSystemMetrics(SM_CXSMICON));
  for (auto& [label, window] : windows_) {
    ::SendMessageW(window->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
    ::SendMessageW(window->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_ ? icon_small_ : icon_big_));
  }
}

Result<void> WinWebviewHost::open_uri(const std::string& uri) {
  if (!is_openable_uri(uri)) return fail("refused to open " + uri + ": only web, mail and telephone addresses are opened");
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", to_wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; anything at or below it is an error.
  if (result <= 32) return fail("no handler opened " + uri + ": " + os_error_text(static_cast<int>(::GetLastError())));
  return {};
}

}  // namespace tessaline::platform::win
