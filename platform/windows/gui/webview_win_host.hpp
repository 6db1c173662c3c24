#pragma once
// The Win32 + WebView2 implementation of WebviewHost (private to platform/windows/gui).
//
// Window classes (for tests that look for the windows): "TessalineWebviewWindow" for each page
// window, titled as its options say; "TessalineWebviewQueue", a message-only window that runs
// what post() queued.

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tessaline/platform/webview.hpp"
#include "webview2_api.hpp"
#include "webview2_com.hpp"
#include "webview2_loader.hpp"

namespace tessaline::platform::win {

inline constexpr const wchar_t* kWebviewWindowClass = L"TessalineWebviewWindow";
inline constexpr const wchar_t* kWebviewQueueClass = L"TessalineWebviewQueue";

class WinWebviewHost;

struct WebviewWindow {
  WinWebviewHost* host = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  Com<wv2::ICoreWebView2Controller> controller;
  Com<wv2::ICoreWebView2> view;
  // What the window procedure needs of the options.
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = false;
  bool maximize_when_shown = false;  // made hidden but maximised
  // The first navigation's end: whether the start page loaded, and the runtime's reason if not.
  bool start_finished = false;
  bool start_loaded = false;
  int start_error_status = 0;  // COREWEBVIEW2_WEB_ERROR_STATUS
};

class WinWebviewHost final : public WebviewHost {
 public:
  enum class WaitEnd { Done, Ending, TimedOut };

  WinWebviewHost(std::string scheme, WebviewHandler& handler, WebView2Loader loader, bool com_initialised);
  ~WinWebviewHost() override;

  // Registers the window classes and makes the queue's window.
  Result<void> start();

  Result<void> create_window(const WebviewWindowOptions& options) override;
  bool has_window(const std::string& label) const override { return windows_.contains(label); }
  void call_script(const std::string& label, std::string_view body, const ScriptArguments& arguments) override;

  bool show(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool minimize(const std::string& label) override;
  bool unminimize(const std::string& label) override;
  bool maximize(const std::string& label) override;
  bool unmaximize(const std::string& label) override;
  bool start_dragging(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) const override;
  std::optional<bool> is_maximized(const std::string& label) const override;

  void post(std::function<void()> fn) override;
  bool on_ui_thread() const override { return ::GetCurrentThreadId() == ui_thread_; }

  int run() override;
  void quit(int exit_code) override;

  void set_default_icon(const std::uint8_t* rgba, int width, int height) override;
  Result<void> open_uri(const std::string& uri) override;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_window_message(WebviewWindow& w, UINT message, WPARAM wparam, LPARAM lparam);

  Result<void> ensure_environment(const std::filesystem::path& data_folder);
  Result<void> attach_view(WebviewWindow& w, const WebviewWindowOptions& options);
  void add_view_events(WebviewWindow& w);
  void fit_view(WebviewWindow& w);
  void drain();
  // Runs the message loop until `done`, the program's end or the runtime's answer limit.
  WaitEnd wait_until(const bool& done);

  WebviewWindow* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  std::string scheme_;
  std::string origin_;
  WebviewHandler& handler_;
  WebView2Loader loader_;
  bool com_initialised_ = false;
  DWORD ui_thread_ = 0;
  HWND queue_window_ = nullptr;
  Com<wv2::ICoreWebView2Environment> environment_;
  std::map<std::string, std::unique_ptr<WebviewWindow>> windows_;
  HICON icon_big_ = nullptr;
  HICON icon_small_ = nullptr;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  int waiting_ = 0;            // nested waits for the runtime under way
  bool drain_deferred_ = false;  // queued work held back until they end
  bool destroying_ = false;
  bool running_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace tessaline::platform::win
