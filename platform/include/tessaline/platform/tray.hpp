#pragma once
// A notification-area icon with a menu. Left click and right click reach the handler; the
// platform itself opens the menu on a right click (never on a left click).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TrayMenuSeparator {};
using TrayMenuEntry = std::variant<TrayMenuItem, TrayMenuSeparator>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::Left;
};
using TrayIconEvent = std::variant<TrayClick, TrayDoubleClick>;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct TrayIconOptions {
  std::string id;  // the program's own name for the icon; the system may not show it
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::optional<RgbaImage> image;  // one that does not fit is left out
  // All on the UI thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // Whenever a tray host takes the icon in or lets it go. An icon that nothing shows is no way
  // back to a hidden window.
  std::function<void(bool embedded)> on_embedded;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // On the UI thread, once the toolkit is up. The icon stays until the object is destroyed.
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconOptions options);
  // Whether a tray host shows the icon now.
  virtual bool embedded() const = 0;
};

}  // namespace tessaline::platform
