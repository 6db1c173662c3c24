// RegisterHotKey with MOD_NOREPEAT: holding the keys reports one press. Windows reports no
// release, so `Released` never comes.
// For a test driver: class "TessalineShortcutWindow", title "Tessaline shortcuts"; WM_HOTKEY with
// wParam = the registration's id (1 for the first; the seam log names it) reports that shortcut.
#include "tessaline/platform/global_shortcut.hpp"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "gui_seam.hpp"
#include "hidden_window.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

constexpr const wchar_t* kClass = L"TessalineShortcutWindow";
constexpr const wchar_t* kTitle = L"Tessaline shortcuts";

// Builds the combination in a fixed modifier order for the seam log; for example, control and
// shift with key 'K' give "Ctrl+Shift+K".
std::string text_of(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.control) text += "Ctrl+";
  if (shortcut.shift) text += "Shift+";
  if (shortcut.alt) text += "Alt+";
  if (shortcut.super) text += "Win+";
  return text + shortcut.key;
}

// Lower-case letters and punctuation are refused instead of being passed on as a key code.
bool has_key_code(char key) { return (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'); }

// Owns a hidden window that gets WM_HOTKEY through the message loop of the thread that created it.
// Registration ids are 1-based positions in shortcuts_, so the procedure maps an id back to its
// Shortcut by index, and the destructor unregisters ids 1 to size.
class WinGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit WinGlobalShortcuts(Handler handler) : handler_(std::move(handler)) {}

  // If open never succeeded, window_ is null and there is nothing to unregister or destroy. Each
  // id is unregistered before the window goes, because the hot keys are tied to it.
  ~WinGlobalShortcuts() override {
    if (window_ == nullptr) return;
    for (std::size_t i = 0; i < shortcuts_.size(); ++i) ::UnregisterHotKey(window_, static_cast<int>(i + 1));
    ::DestroyWindow(window_);
  }

  // This must run before register_shortcut. create() calls it, passing `this` as the creation
  // parameter so that procedure can find this object.
  Result<void> open() {
    auto window = win::create_hidden_window(kClass, kTitle, procedure, this);
    if (!window) return std::unexpected(window.error());
    window_ = *window;
    return {};
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    // Virtual-key codes of letters and digits are their upper-case characters.
    if (!has_key_code(shortcut.key)) return fail("the key has no key code on this keyboard");
    const UINT modifiers = (shortcut.control ? MOD_CONTROL : 0) | (shortcut.shift ? MOD_SHIFT : 0) |
                           (shortcut.alt ? MOD_ALT : 0) | (shortcut.super ? MOD_WIN : 0) | MOD_NOREPEAT;
    // The id is the next free position plus one; for example, with two shortcuts registered it is
    // 3. A failed registration is not kept, so the next attempt reuses the same id.
    const int id = static_cast<int>(shortcuts_.size() + 1);
    const bool registered = ::RegisterHotKey(window_, id, modifiers, static_cast<UINT>(shortcut.key)) != FALSE;
    // The error is read at once, because the log call that follows opens and writes a file and can
    // change the last error.
    const DWORD error = registered ? 0 : ::GetLastError();
    win::seam::log({{"event", "hotkey-register"},
                    {"combination", text_of(shortcut)},
                    {"modifiers", modifiers},
                    {"norepeat", (modifiers & MOD_NOREPEAT) != 0},
                    {"id", id},
                    {"registered", registered},
                    {"error", error}});
    if (!registered) {
      if (error == ERROR_HOTKEY_ALREADY_REGISTERED) return fail("the key combination is held by another program");
      return fail("cannot register the key combination: " + os_error_text(static_cast<int>(error)));
    }
    // The shortcut is pushed only on success, which keeps each id equal to its index plus one.
    shortcuts_.push_back(shortcut);
    return {};
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // keep_self must come before self_of; a message arriving before WM_NCCREATE finds no self and
    // goes to the default handling.
    win::keep_self(window, message, lparam);
    auto* self = win::self_of<WinGlobalShortcuts>(window);
    if (message == WM_HOTKEY && self != nullptr) {
      const auto id = static_cast<std::size_t>(wparam);
      // An id outside 1 to size, such as 0 sent by a test driver, is answered but ignored.
      if (id >= 1 && id <= self->shortcuts_.size()) {
        // A copy is taken, so the handler can register more shortcuts and grow the vector without
        // invalidating it.
        const Shortcut shortcut = self->shortcuts_[id - 1];
        win::seam::log({{"event", "hotkey"}, {"combination", text_of(shortcut)}, {"id", id}});
        if (self->handler_) self->handler_(shortcut, ShortcutState::Pressed);
      }
      return 0;
    }
    return win::hidden_window_default(window, message, wparam, lparam);
  }

  Handler handler_;
  HWND window_ = nullptr;
  std::vector<Shortcut> shortcuts_;  // the one with id N at N - 1
};

}  // namespace

// If open fails, the object is destroyed with window_ still null, so its destructor does nothing.
Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create(Handler handler) {
  auto shortcuts = std::make_unique<WinGlobalShortcuts>(std::move(handler));
  if (auto opened = shortcuts->open(); !opened) return std::unexpected(opened.error());
  return shortcuts;
}

}  // namespace tessaline::platform
