// GtkStatusIcon: embedded by any system-tray host, and unlike indicator menus it reports
// left and right clicks separately.
#include "tessaline/platform/tray.hpp"

#include <gtk/gtk.h>

namespace tessaline::platform {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

MouseButton button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::Left;
    case 3: return MouseButton::Right;
    default: return MouseButton::Middle;
  }
}

class GtkTrayIcon final : public TrayIcon {
 public:
  explicit GtkTrayIcon(TrayIconOptions options) : options_(std::move(options)) {}

  ~GtkTrayIcon() override {
    if (icon_) {
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    if (menu_) gtk_widget_destroy(menu_);
  }

  Result<void> build() {
    menu_ = gtk_menu_new();
    if (!menu_) return fail("menu could not be created");
    g_object_ref_sink(menu_);
    for (const auto& entry : options_.menu) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<TrayMenuItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(item->text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "tessaline-id", g_strdup(item->id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), this);
      } else {
        widget = gtk_separator_menu_item_new();
      }
      if (!widget) return fail("menu entry could not be created");
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    // The icon asks the tray host to take it in as soon as it exists. Nothing here may make it
    // ask again: naming it (gtk_status_icon_set_name) or hiding it re-creates its window, and
    // the host's replies to the first request then thaw the second window's updates once too
    // often: a Gdk-CRITICAL when the host maps it. So the id stays ours and is not given to
    // the system's window.
    icon_ = gtk_status_icon_new();
    if (!icon_) return fail("tray icon could not be created");
    gtk_status_icon_set_title(icon_, options_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
    if (options_.image) set_image(*options_.image);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded_changed), this);
    return {};
  }

  bool embedded() const override { return icon_ != nullptr && gtk_status_icon_is_embedded(icon_) != FALSE; }

 private:
  void set_image(const RgbaImage& image) {
    auto size = static_cast<std::size_t>(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size) return;
    GBytes* bytes = g_bytes_new(image.rgba.data(), size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return;
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }

  static void on_item_activated(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTrayIcon*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessaline-id"));
    if (id && tray->options_.on_menu) tray->options_.on_menu(id);
  }

  // Returning TRUE on the left button keeps GTK from raising its own "activate".
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<GtkTrayIcon*>(self);
    if (!tray->options_.on_icon) return FALSE;
    auto button = button_of(event->button);
    switch (event->type) {
      case GDK_BUTTON_PRESS: tray->options_.on_icon(TrayClick{button, ButtonState::Pressed}); break;
      case GDK_BUTTON_RELEASE: tray->options_.on_icon(TrayClick{button, ButtonState::Released}); break;
      case GDK_2BUTTON_PRESS: tray->options_.on_icon(TrayDoubleClick{button}); break;
      default: break;
    }
    return button == MouseButton::Left;
  }

  static void on_embedded_changed(GObject*, GParamSpec*, gpointer self) {
    auto* tray = static_cast<GtkTrayIcon*>(self);
    if (tray->options_.on_embedded) tray->options_.on_embedded(tray->embedded());
  }

  // The platform's own right-click behaviour: open the menu at the pointer.
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* tray = static_cast<GtkTrayIcon*>(self);
    gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  TrayIconOptions options_;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconOptions options) {
  auto tray = std::make_unique<GtkTrayIcon>(std::move(options));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return tray;
}

}  // namespace tessaline::platform
