/*
 * AppImpl is both the platform webview handler and the plug-in target, and it owns the webview
 * host created by connect(). Emitter and Windows are handed to other threads and reach the
 * application only through a shared Link, so the destructor can cut them off under one mutex.
 * Per-window state lives in pages_, keyed by label. It holds the bridge token, a generation
 * counter that stale replies are checked against, and optional close and hidden handlers.
 * connect() must succeed before run(), host() or any window call, since host_ is null until then.
 */
#pragma once
// The application behind host::Application (private to the host): the shared parts of its
// jobs, each in a file of its own: start-up and windows (application.cpp, app_windows.cpp),
// serving the embedded files (app_serving.cpp), routing page messages (app_messages.cpp) and
// fanning events out to the pages (app_events.cpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "page_bridge.hpp"
#include "plugin_commands.hpp"
#include "tessaline/desktop/host/application.hpp"
#include "tessaline/platform/webview.hpp"

namespace tessaline::desktop::host {

// Name of the script-message channel. create_window gives this same value both to the injected
// bridge script and to the window's message_channel, so the page posts where the host listens.
inline constexpr const char* kChannel = "tessaline";

// Where the embedded pages live on this platform, with its trailing slash.
inline std::string app_origin() { return platform::WebviewHost::page_origin(kAppScheme); }

class AppImpl;

// Lets threads reach the application while it exists, and nothing after.
struct Link {
  // Held while reading app and while posting through it, so the destructor's reset cannot happen
  // halfway through a post.
  std::mutex mutex;
  // Set by AppImpl's constructor and cleared by its destructor; once null, Emitter, Windows and
  // responders silently do nothing.
  AppImpl* app = nullptr;
};

// One entry per window label, made by create_window or by registering a handler for that label,
// and erased if window creation fails.
struct PageState {
  // Random per window and written into that window's bridge script; on_message drops any message
  // that does not carry it.
  std::string token;
  // Incremented on each page start; a responder remembers the value at call time, and its reply is
  // dropped if the page has started again since.
  std::uint64_t generation = 0;
  std::function<bool()> close_handler;
  std::function<void()> hidden_handler;
};

class Emitter final : public EventEmitter {
 public:
  explicit Emitter(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void emit(std::string_view event, std::string payload_json) override;

 private:
  std::shared_ptr<Link> link_;
};

class Windows final : public WindowControl {
 public:
  explicit Windows(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  bool exists(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool focus(std::string_view label) override;
  void post_to_ui(std::function<void()> fn) override;

 private:
  template <class T>
  std::optional<T> on_ui(std::function<T(AppImpl&)> fn);
  std::shared_ptr<Link> link_;
};

class AppImpl final : public Application, public platform::WebviewHandler, public PluginTarget {
 public:
  // The Link is made first so Emitter and Windows share it; both are built once here, so events()
  // and windows() hand out the same objects for the application's whole life.
  explicit AppImpl(AppContext context) : context_(std::move(context)), link_(std::make_shared<Link>()) {
    link_->app = this;
    emitter_ = std::make_shared<Emitter>(link_);
    windows_ = std::make_shared<Windows>(link_);
  }

  // Taking the mutex waits out any thread that is posting through the link; after the reset, every
  // later cross-thread call finds null and returns.
  ~AppImpl() override {
    std::lock_guard lock(link_->mutex);
    link_->app = nullptr;
  }

  // Creates the platform host with this object as its handler and returns its error unchanged on
  // failure; the default icon, if configured, is passed as raw RGBA with its width and height.
  Result<void> connect() {
    auto host = platform::WebviewHost::create(kAppScheme, *this);
    if (!host) return std::unexpected(host.error());
    host_ = std::move(*host);
    if (context_.default_icon) {
      host_->set_default_icon(context_.default_icon->rgba.data(), context_.default_icon->width,
                              context_.default_icon->height);
    }
    return {};
  }

  platform::WebviewHost& host() { return *host_; }

  // Application
  const AppContext& context() const override { return context_; }
  void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void set_setup_hook(SetupHook hook, std::vector<PendingWindow> pending) override {
    setup_ = std::move(hook);
    pending_ = std::move(pending);
  }

  // start() is posted before the loop runs, so the at-start windows and the setup hook run on the
  // UI thread as the first queued work; run() returns whatever the host's loop returns.
  int run() override {
    host_->post([this] { start(); });
    return host_->run();
  }

  std::shared_ptr<EventEmitter> events() override { return emitter_; }
  std::shared_ptr<WindowControl> windows() override { return windows_; }
  void exit(int exit_code) override { host_->quit(exit_code); }
  void post_to_ui(std::function<void()> fn) override { host_->post(std::move(fn)); }

  Result<void> create_window(const WindowDescription& window, const std::filesystem::path& data_folder) override;
  bool unminimize(const std::string& label) override { return host_->unminimize(label); }
  void on_close_requested(const std::string& label, std::function<bool()> handler) override {
    pages_[label].close_handler = std::move(handler);
  }
  void on_hidden_by_page(const std::string& label, std::function<void()> handler) override {
    pages_[label].hidden_handler = std::move(handler);
  }

  // Called on the UI thread with events from any thread, in emit order.
  void deliver_event(const std::string& event, const std::string& payload_json);

  // WebviewHandler
  platform::SchemeResponse serve(const platform::SchemeRequest& request) override;
  void on_message(const platform::PageMessage& message) override;
  // New-window requests are always refused; any other navigation must stay under the app origin or
  // be an about: URI.
  bool allow_navigation(const platform::NavigationRequest& request) override {
    if (request.new_window) return false;
    return is_app_page(request.uri, app_origin()) || request.uri.starts_with("about:");
  }
  // Without a registered close handler the answer is false.
  bool on_close_requested(const std::string& label) override {
    auto it = pages_.find(label);
    if (it == pages_.end() || !it->second.close_handler) return false;
    return it->second.close_handler();
  }
  // A new page start makes outstanding replies for the old page stale by bumping the generation,
  // and clears the label's event registrations, since the fresh bridge has no listeners.
  void on_page_started(const std::string& label) override {
    ++pages_[label].generation;
    events_.clear(label);
  }

  // PluginTarget
  bool minimize(const std::string& label) override { return host_->minimize(label); }
  bool maximize(const std::string& label) override { return host_->maximize(label); }
  bool unmaximize(const std::string& label) override { return host_->unmaximize(label); }
  // The hidden handler runs only when the host reports the hide succeeded, and only after the
  // window is already hidden.
  bool hide(const std::string& label) override {
    if (!host_->hide(label)) return false;
    if (auto it = pages_.find(label); it != pages_.end() && it->second.hidden_handler) it->second.hidden_handler();
    return true;
  }
  bool start_dragging(const std::string& label) override { return host_->start_dragging(label); }
  std::optional<bool> is_maximized(const std::string& label) override { return host_->is_maximized(label); }
  Result<void> open_uri(const std::string& uri) override { return host_->open_uri(uri); }
  // Plug-in commands emit through the same Emitter, so their events reach the pages by the same
  // UI-thread post as events from anywhere else.
  void emit(const std::string& event, std::string payload_json) override { emitter_->emit(event, std::move(payload_json)); }

 private:
  void start();
  Responder responder_for(const std::string& label, std::uint64_t generation, std::uint64_t id);

  AppContext context_;
  std::shared_ptr<Link> link_;
  std::unique_ptr<platform::WebviewHost> host_;
  std::shared_ptr<Emitter> emitter_;
  std::shared_ptr<Windows> windows_;
  InvokeHandler invoke_;
  SetupHook setup_;
  std::vector<PendingWindow> pending_;
  std::map<std::string, PageState> pages_;
  EventRegistry events_;
};

}  // namespace tessaline::desktop::host
