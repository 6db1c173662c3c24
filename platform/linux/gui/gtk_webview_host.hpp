/*
 * Declares GtkWebviewHost, which keeps each web-view window under its label as a Window record and
 * forwards engine signals to a WebviewHandler. Window records are given as user data to GTK and
 * WebKit callbacks, which reach the host through the record's host pointer. Work from any thread
 * goes through post, which queues functions under a mutex and runs them from a single GLib idle
 * source on the main loop. run and quit drive gtk_main, with quit itself posted. Window methods
 * return false or an empty optional for an unknown label.
 */
#pragma once
// The GTK 3 + WebKitGTK implementation of WebviewHost (private to platform/linux/gui).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tessaline/platform/webview.hpp"

namespace tessaline::platform::gtk {

class GtkWebviewHost;

// Owned by the host's map through a unique_ptr, so its address stays fixed while signal handlers
// hold it. window becomes null once GTK has destroyed the toplevel.
struct Window {
  GtkWebviewHost* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last button press on the page, for start_dragging.
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  bool pressed = false;
  // Where the window was when it was last hidden; shown again there, not centred anew.
  std::optional<std::pair<gint, gint>> hidden_at;
};

class GtkWebviewHost final : public WebviewHost {
 public:
  // The constructing thread is taken as the UI thread, and on_ui_thread compares against it.
  GtkWebviewHost(std::string scheme, WebviewHandler& handler)
      : scheme_(std::move(scheme)), handler_(handler), ui_thread_(std::this_thread::get_id()) {}

  // destroying_ is set first so that the on_destroy handlers run by gtk_widget_destroy post
  // nothing that would erase from the map while it is being iterated.
  ~GtkWebviewHost() override {
    destroying_ = true;
    for (auto& [label, window] : windows_) {
      if (window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window));
    }
  }

  Result<void> create_window(const WebviewWindowOptions& options) override;

  bool has_window(const std::string& label) const override { return windows_.contains(label); }

  void call_script(const std::string& label, std::string_view body, const ScriptArguments& arguments) override;

  bool show(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    // The position is restored before showing so that the window maps where it was hidden.
    return_to_place(*w);
    gtk_widget_show(GTK_WIDGET(w->window));
    return true;
  }
  bool hide(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    // Only a visible window's position is saved, so hiding an already hidden window keeps the
    // earlier position.
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) {
      gint x = 0, y = 0;
      gtk_window_get_position(w->window, &x, &y);
      w->hidden_at = std::pair(x, y);
    }
    gtk_widget_hide(GTK_WIDGET(w->window));
    return true;
  }
  bool focus(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    return_to_place(*w);
    gtk_window_present(w->window);
    return true;
  }
  bool minimize(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    gtk_window_iconify(w->window);
    return true;
  }
  bool unminimize(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    gtk_window_deiconify(w->window);
    return true;
  }
  bool maximize(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    gtk_window_maximize(w->window);
    return true;
  }
  bool unmaximize(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    gtk_window_unmaximize(w->window);
    return true;
  }
  bool start_dragging(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return false;
    if (!w->pressed) return true;  // the button is already up: nothing to drag
    gtk_window_begin_move_drag(w->window, static_cast<gint>(w->press_button), w->press_x, w->press_y, w->press_time);
    return true;
  }
  std::optional<bool> is_visible(const std::string& label) const override {
    const Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
  }
  std::optional<bool> is_maximized(const std::string& label) const override {
    const Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_window_is_maximized(w->window) != FALSE;
  }

  // At most one idle source is pending at a time: the first post after a drain schedules it, and
  // later posts only append to the queue.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWebviewHost::drain, this, nullptr);
    }
  }

  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // When a posted quit has already run, gtk_main is skipped and the stored exit code is returned
  // at once.
  int run() override {
    if (!quit_requested_) {
      running_ = true;
      gtk_main();
      running_ = false;
    }
    return exit_code_;
  }

  void quit(int exit_code) override {
    // Posted so that it always runs on the UI thread. quit_requested_ makes a second quit keep the
    // first exit code.
    post([this, exit_code] {
      if (quit_requested_) return;
      quit_requested_ = true;
      exit_code_ = exit_code;
      if (running_) gtk_main_quit();
    });
  }

  // Expects width*height*4 bytes of RGBA with a row stride of width*4 and 8 bits per channel,
  // alpha included.
  void set_default_icon(const std::uint8_t* rgba, int width, int height) override {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                                 nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  Result<void> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    // On failure the GError message is used when one was set, else a fixed text.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "no handler for the address";
      if (error != nullptr) g_error_free(error);
      return fail(text);
    }
    return {};
  }

 private:
  // A hidden window is mapped anew on show, which would centre it again.
  static void return_to_place(Window& w) {
    if (gtk_widget_get_visible(GTK_WIDGET(w.window)) || !w.hidden_at) return;
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, w.hidden_at->first, w.hidden_at->second);
  }

  Window* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Swaps the whole queue out under the lock and runs it unlocked, so queued functions may post
  // again. It loops until the queue is empty and clears drain_scheduled_ under the same lock, so a
  // post racing with the end schedules a new source.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkWebviewHost*>(data);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_.empty()) {
          self->drain_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        batch.swap(self->queue_);
      }
      for (auto& fn : batch) fn();
    }
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  // Returning null refuses every new web view, so a page cannot open a window this way.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Window*>(data)->pressed = false;
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  std::string scheme_;
  // Held by reference: the handler must outlive the host and every callback it receives.
  WebviewHandler& handler_;
  std::thread::id ui_thread_;
  // Keyed by label; has_window and find look up here, and on_destroy erases through a posted
  // function.
  std::map<std::string, std::unique_ptr<Window>> windows_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  bool destroying_ = false;
  bool running_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
};

Window* window_of_view(WebKitWebView* view);

}  // namespace tessaline::platform::gtk
