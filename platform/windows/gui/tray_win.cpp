// Shell_NotifyIconW with a hidden window of its own. The menu opens on a right click only; left
// and right presses and releases and left double clicks reach the handler. When the taskbar is
// made again (Explorer restarted, or started after the program) the icon is added again.
// For a test driver: class "TessalineTrayWindow", title "Tessaline tray". It may post
//   the icon's callback: message WM_APP + 1, wParam 1 (the icon's id), lParam the mouse message
//     (WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK, ...);
//   a menu choice: WM_COMMAND, wParam 100 + the entry's index in the menu (separators count);
//     the seam log's "tray-added" lists each item's command.
// With the seam log on, a right click logs "tray-menu" instead of opening the menu.
#include "tessaline/platform/tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "gui_seam.hpp"
#include "hidden_window.hpp"
#include "icon_image.hpp"
#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

constexpr const wchar_t* kClass = L"TessalineTrayWindow";
constexpr const wchar_t* kTitle = L"Tessaline tray";
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;

// The image at the small-icon size.
HICON icon_of(const RgbaImage& image) {
  return win::icon_from_rgba(image.rgba.data(), image.rgba.size(), static_cast<int>(image.width),
                             static_cast<int>(image.height), std::max(16, ::GetSystemMetrics(SM_CXSMICON)));
}

class WinTrayIcon final : public TrayIcon {
 public:
  explicit WinTrayIcon(TrayIconOptions options) : options_(std::move(options)) {}

  ~WinTrayIcon() override {
    if (added_) {
      NOTIFYICONDATAW data = notify_data();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      win::seam::log({{"event", "tray-removed"}, {"id", options_.id}});
    }
    if (window_) ::DestroyWindow(window_);
    if (menu_) ::DestroyMenu(menu_);
    if (icon_) ::DestroyIcon(icon_);
  }

  Result<void> build() {
    menu_ = ::CreatePopupMenu();
    if (menu_ == nullptr) return fail("menu could not be created: " + last_os_error_text());
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const auto* item = std::get_if<TrayMenuItem>(&options_.menu[i]);
      const BOOL appended = item ? ::AppendMenuW(menu_, MF_STRING, command_of(i), win::to_wide(item->text).c_str())
                                 : ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      if (!appended) return fail("menu entry could not be created: " + last_os_error_text());
    }
    if (options_.image) icon_ = icon_of(*options_.image);
    auto window = win::create_hidden_window(kClass, kTitle, procedure, this);
    if (!window) return std::unexpected(window.error());
    window_ = *window;
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated program hears the (unelevated) taskbar only through these filters.
    ::ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    ::ChangeWindowMessageFilterEx(window_, kCallbackMessage, MSGFLT_ALLOW, nullptr);
    ::ChangeWindowMessageFilterEx(window_, WM_COMMAND, MSGFLT_ALLOW, nullptr);
    // An icon the taskbar does not take now is added when it is made again. The creator reads
    // embedded(): changes are reported from here on.
    add("start");
    built_ = true;
    return {};
  }

  bool embedded() const override { return added_; }

 private:
  static UINT command_of(std::size_t index) { return kFirstCommand + static_cast<UINT>(index); }

  NOTIFYICONDATAW notify_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  nlohmann::json menu_json() const {
    auto menu = nlohmann::json::array();
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      if (const auto* item = std::get_if<TrayMenuItem>(&options_.menu[i])) {
        menu.push_back({{"id", item->id}, {"text", item->text}, {"command", command_of(i)}});
      } else {
        menu.push_back({{"separator", true}});
      }
    }
    return menu;
  }

  void add(const char* reason) {
    NOTIFYICONDATAW data = notify_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_ ? icon_ : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    const std::wstring tip = win::to_wide(options_.tooltip).substr(0, std::size(data.szTip) - 1);
    std::copy(tip.begin(), tip.end(), data.szTip);
    bool added = false;
    DWORD error = 0;
    if (win::seam::fail_tray()) {
      error = ERROR_ACCESS_DENIED;
    } else {
      // After the taskbar is made again an icon may still be listed: then it is changed in place.
      added = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE || ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
      if (!added) error = ::GetLastError();
    }
    if (added) {
      win::seam::log({{"event", "tray-added"},
                      {"reason", reason},
                      {"id", options_.id},
                      {"tooltip", options_.tooltip},
                      {"menu", menu_json()}});
    } else {
      win::seam::log({{"event", "tray-add-failed"}, {"reason", reason}, {"id", options_.id}, {"error", error}});
    }
    set_added(added);
  }

  void set_added(bool added) {
    if (added == added_) return;
    added_ = added;
    if (built_ && options_.on_embedded) options_.on_embedded(added);
  }

  void show_menu() {
    if (win::seam::logging()) {
      win::seam::log({{"event", "tray-menu"}, {"id", options_.id}, {"menu", menu_json()}});
      return;
    }
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its window is in the foreground;
    // the empty message after it lets a second right click open it again.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }

  void on_mouse(UINT mouse) {
    auto report = [this](const TrayIconEvent& event) {
      if (options_.on_icon) options_.on_icon(event);
    };
    switch (mouse) {
      case WM_LBUTTONDOWN: report(TrayClick{MouseButton::Left, ButtonState::Pressed}); break;
      case WM_LBUTTONUP: report(TrayClick{MouseButton::Left, ButtonState::Released}); break;
      case WM_LBUTTONDBLCLK: report(TrayDoubleClick{MouseButton::Left}); break;
      case WM_RBUTTONDOWN: report(TrayClick{MouseButton::Right, ButtonState::Pressed}); break;
      case WM_RBUTTONUP:
        report(TrayClick{MouseButton::Right, ButtonState::Released});
        show_menu();
        break;
      case WM_RBUTTONDBLCLK: report(TrayDoubleClick{MouseButton::Right}); break;
      case WM_MBUTTONDOWN: report(TrayClick{MouseButton::Middle, ButtonState::Pressed}); break;
      case WM_MBUTTONUP: report(TrayClick{MouseButton::Middle, ButtonState::Released}); break;
      case WM_MBUTTONDBLCLK: report(TrayDoubleClick{MouseButton::Middle}); break;
      default: break;
    }
  }

  void on_command(UINT command) {
    if (command < kFirstCommand || command - kFirstCommand >= options_.menu.size()) return;
    const auto* item = std::get_if<TrayMenuItem>(&options_.menu[command - kFirstCommand]);
    if (item == nullptr) return;
    win::seam::log({{"event", "tray-command"}, {"item", item->id}});
    if (options_.on_menu) options_.on_menu(item->id);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    win::keep_self(window, message, lparam);
    auto* self = win::self_of<WinTrayIcon>(window);
    if (self != nullptr && self->window_ == window) {
      if (message == kCallbackMessage && wparam == kIconId) {
        self->on_mouse(static_cast<UINT>(LOWORD(lparam)));
        return 0;
      }
      if (message == WM_COMMAND && HIWORD(wparam) == 0) {
        self->on_command(LOWORD(wparam));
        return 0;
      }
      if (self->taskbar_created_ != 0 && message == self->taskbar_created_) {
        self->add("taskbar-created");
        return 0;
      }
    }
    return win::hidden_window_default(window, message, wparam, lparam);
  }

  TrayIconOptions options_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  bool built_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconOptions options) {
  auto tray = std::make_unique<WinTrayIcon>(std::move(options));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return tray;
}

}  // namespace tessaline::platform
