// A plain key grab on the root window: accelerator libraries that match the shifted keysym
// never see Ctrl+Shift+B, the keycode does.
#include "tessaline/platform/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <vector>

namespace tessaline::platform {
namespace {

// A press is compared only on these bits, so lock and other modifier bits in the event state do
// not stop a match.
constexpr unsigned kRelevantModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not keep the grab from matching.
constexpr std::array<unsigned, 4> kIgnoredModifierSets{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned modifiers_of(const Shortcut& shortcut) {
  return (shortcut.control ? ControlMask : 0) | (shortcut.shift ? ShiftMask : 0) | (shortcut.alt ? Mod1Mask : 0) |
         (shortcut.super ? Mod4Mask : 0);
}

// Maps an upper-case letter or a digit to its unshifted keysym, so 'B' becomes XK_b and the
// keycode then matches whatever the shift state. Anything else gives NoSymbol, which
// register_shortcut refuses.
KeySym keysym_of(char key) {
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  return NoSymbol;
}

// Grabs each registered key on the root window and reads raw key events through a GDK filter,
// calling the handler once per press and once per release of each grab.
class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(Display* display, GdkDisplay* gdk_display, Handler handler)
      : display_(display), gdk_display_(gdk_display), handler_(std::move(handler)) {
    root_ = gdk_get_default_root_window();
    // Held keys then repeat as presses only, which are told apart from a new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    // The filter holds this pointer, so the destructor removes it before anything else.
    gdk_window_add_filter(root_, &X11GlobalShortcuts::filter, this);
  }

  // Each grab was made once per ignored modifier set, so each is released as many times.
  ~X11GlobalShortcuts() override {
    gdk_window_remove_filter(root_, &X11GlobalShortcuts::filter, this);
    Window root = GDK_WINDOW_XID(root_);
    for (const auto& grab : grabs_) {
      for (unsigned extra : kIgnoredModifierSets) XUngrabKey(display_, grab.keycode, grab.modifiers | extra, root);
    }
    XFlush(display_);
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    KeySym keysym = keysym_of(shortcut.key);
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
    // Keycode 0 covers both a character keysym_of refuses and a keysym that is absent from the
    // current keymap.
    if (keycode == 0) return fail("the key has no key code on this keyboard");
    unsigned modifiers = modifiers_of(shortcut);
    Window root = GDK_WINDOW_XID(root_);
    // Grab errors arrive asynchronously; the trap together with XSync collects them here instead
    // of letting them reach the default error handler.
    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned extra : kIgnoredModifierSets) {
      XGrabKey(display_, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display_, False);
    if (gdk_x11_display_error_trap_pop(gdk_display_) != 0) {
      gdk_x11_display_error_trap_push(gdk_display_);
      // Some of the four variants may have been grabbed before the error, so all are released.
      // Errors from ungrabbing variants never held are ignored.
      for (unsigned extra : kIgnoredModifierSets) XUngrabKey(display_, keycode, modifiers | extra, root);
      XSync(display_, False);
      gdk_x11_display_error_trap_pop_ignored(gdk_display_);
      return fail("the key combination is held by another program");
    }
    grabs_.push_back({shortcut, keycode, modifiers, false});
    return {};
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers;
    // True after a press was delivered and before its release; it drops auto-repeated presses and
    // releases that had no press.
    bool down;
  };

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    auto* shortcuts = static_cast<X11GlobalShortcuts*>(self);
    return shortcuts->handle(event->xkey, event->type == KeyPress) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // Returns true when the event belongs to a grab, which makes the filter remove it from GDK's
  // processing. The first grab whose keycode matches, and for a press whose modifiers match, takes
  // the event.
  bool handle(const XKeyEvent& key, bool pressed) {
    for (auto& grab : grabs_) {
      if (key.keycode != grab.keycode) continue;
      // A release may come with the modifiers already let go; a press must match exactly.
      if (pressed && (key.state & kRelevantModifiers) != grab.modifiers) continue;
      if (pressed) {
        if (grab.down) return true;  // auto-repeat while held
        grab.down = true;
        if (handler_) handler_(grab.shortcut, ShortcutState::Pressed);
      } else {
        // A release with no delivered press is still swallowed, but the handler is not called.
        if (!grab.down) return true;
        grab.down = false;
        if (handler_) handler_(grab.shortcut, ShortcutState::Released);
      }
      return true;
    }
    return false;
  }

  Display* display_;
  GdkDisplay* gdk_display_;
  GdkWindow* root_ = nullptr;
  Handler handler_;
  std::vector<Grab> grabs_;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create(Handler handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  return std::make_unique<X11GlobalShortcuts>(gdk_x11_display_get_xdisplay(display), display, std::move(handler));
}

}  // namespace tessaline::platform
