#pragma once
// The tray's click and menu handlers, the global shortcut's handler, hide-on-close and quit.
// All handlers run on the UI thread and never block it: requests to the tunnel service go
// through spawned tasks.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/desktop/shell/shell_app.hpp"
#include "tessaline/platform/global_shortcut.hpp"
#include "tessaline/platform/tray.hpp"

namespace tessaline::desktop::shell {

inline constexpr std::string_view kTrayIconId = "tessaline-main";
inline constexpr std::string_view kTrayConnectEvent = "tray-connect";
inline constexpr std::string_view kTrayDisconnectEvent = "tray-disconnect";
inline constexpr std::string_view kHotkeyEvent = "hotkey-toggle-connect";
inline constexpr platform::Shortcut kToggleShortcut{.control = true, .shift = true, .key = 'B'};

// Show, Hide window, separator, Connect, Disconnect, separator, Quit.
std::vector<platform::TrayMenuEntry> tray_menu(std::string_view product_name);
std::string tray_tooltip(std::string_view product_name);

struct ShellTimings {
  std::chrono::milliseconds quit_wait{5'000};  // for the service's reply to shutdown
};

class ShellHandlers {
 public:
  explicit ShellHandlers(std::shared_ptr<ShellApp> app, ShellTimings timings = {})
      : app_(std::move(app)), timings_(timings) {}

  void on_tray_icon_event(const platform::TrayIconEvent& event);
  void on_tray_menu_event(const std::string& item_id);
  void on_global_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state);
  // A close request of the main window: hide it. With a tray that shows the icon the program
  // goes on (the tray brings the window back); without one nothing could, so close quits.
  // Returns true: the window is kept until the program ends.
  bool on_main_window_close();
  // The page hid the main window (its title bar's close): without a tray nothing could bring it
  // back, so the program quits as for a close request.
  void on_main_window_hidden();
  // Whether a tray host shows the icon; follows the host (off until it takes the icon in).
  void set_tray_shown(bool shown) { tray_shown_ = shown; }
  void show_main_window();
  // Spawns quit_app; a second request while one runs changes nothing.
  void quit();

 private:
  static void quit_app(ShellApp& app, std::chrono::milliseconds quit_wait);

  std::shared_ptr<ShellApp> app_;
  ShellTimings timings_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> tray_shown_{false};
};

}  // namespace tessaline::desktop::shell
