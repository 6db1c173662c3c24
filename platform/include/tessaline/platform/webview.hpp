#pragma once
// The native window and web view that show the application's page. One host per process; it
// owns the toolkit's main loop. Everything but post(), quit() and on_ui_thread() must be called
// on the UI thread (the thread that created the host and runs run()).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct WebviewWindowOptions {
  std::string label;
  std::string title;
  std::string start_url;
  std::string user_agent;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool centered = true;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Settings only the Windows engine has; the other ignores them.
  bool shadow = false;             // the system's shadow around a window without decorations
  bool zoom_hotkeys = true;        // Ctrl with + / - / 0 / the wheel zooms the page
  bool general_autofill = true;    // forms offer what was typed before (not passwords)
  bool browser_extensions = false; // extensions in the page's browser: unsupported here, so off
  // Where the page's storage (local storage, cookies, caches) persists; empty keeps nothing.
  std::filesystem::path data_folder;
  // Injected at document start into the top frame only.
  std::string user_script;
  // Name of the script-message channel the user script posts to.
  std::string message_channel;
};

struct SchemeRequest {
  std::string window_label;
  std::string uri;
  std::string path;  // as the engine gives it, not decoded
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PageMessage {
  std::string window_label;
  std::string page_uri;  // the web view's current address when the message arrived
  std::string body;      // the posted string; anything else arrives empty
};

// Any frame's navigation, or a request for a new window.
struct NavigationRequest {
  std::string window_label;
  std::string uri;
  bool new_window = false;
};

// Callbacks from the host, all on the UI thread.
class WebviewHandler {
 public:
  virtual ~WebviewHandler() = default;
  virtual SchemeResponse serve(const SchemeRequest& request) = 0;
  virtual void on_message(const PageMessage& message) = 0;
  virtual bool allow_navigation(const NavigationRequest& request) = 0;
  // Returns true to keep the window open.
  virtual bool on_close_requested(const std::string& label) = 0;
  // A new document starts loading in the window (first load or reload).
  virtual void on_page_started(const std::string& label) = 0;
};

// Named string arguments of a script call (UTF-8; invalid bytes are replaced).
using ScriptArguments = std::vector<std::pair<std::string, std::string>>;

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;

  // Connects to the display and registers `scheme` (secure, CORS-enabled) for the host's pages.
  // On Windows it loads WebView2's loader from the program's folder and fails, saying which is
  // missing, when the loader or an installed runtime is not there.
  static Result<std::unique_ptr<WebviewHost>> create(std::string scheme, WebviewHandler& handler);

  // Where the pages of `scheme` live, with a trailing slash: "<scheme>://localhost/" on Linux,
  // the plain http form "http://<scheme>.localhost/" on Windows.
  static std::string page_origin(std::string_view scheme);

  // The engine's name and major version, for the user agent ("WebKitGTK", 2; "WebView2", 0 when
  // no runtime or loader can be found).
  static std::string engine_name();
  static unsigned engine_major_version();

  virtual Result<void> create_window(const WebviewWindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Runs `body` in the page as the body of a function of `arguments`. The engine keeps what it
  // compiles for every distinct script text, so the data goes in the arguments and the body
  // stays the same text call after call.
  virtual void call_script(const std::string& label, std::string_view body, const ScriptArguments& arguments) = 0;

  virtual bool show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool maximize(const std::string& label) = 0;
  virtual bool unmaximize(const std::string& label) = 0;
  virtual bool start_dragging(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) const = 0;
  virtual std::optional<bool> is_maximized(const std::string& label) const = 0;

  // Runs `fn` on the UI thread, in the order posted; from any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  // Runs the main loop until quit(); returns the code given to quit().
  virtual int run() = 0;
  virtual void quit(int exit_code) = 0;

  // Icon for windows without one of their own: RGBA rows, top to bottom.
  virtual void set_default_icon(const std::uint8_t* rgba, int width, int height) = 0;

  // Opens an address with the desktop's default handler.
  virtual Result<void> open_uri(const std::string& uri) = 0;
};

}  // namespace tessaline::platform
