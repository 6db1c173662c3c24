#pragma once
// System-wide keyboard shortcuts: a key combination that reaches the program whichever window
// has the focus.

#include <functional>
#include <memory>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct Shortcut {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  char key = 0;  // an upper-case letter or a digit
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  // On the UI thread; one press while held is reported once.
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~GlobalShortcuts() = default;
  // On the UI thread, once the toolkit is up.
  static Result<std::unique_ptr<GlobalShortcuts>> create(Handler handler);
  // Fails when the combination cannot be had (for example another program holds it).
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace tessaline::platform
