#include "tessaline/desktop/host/application.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "bridge_script.hpp"
#include "page_bridge.hpp"
#include "permissions.hpp"
#include "plugin_commands.hpp"
#include "tessaline/platform/user_folders.hpp"
#include "tessaline/platform/webview.hpp"
#include "uri_path.hpp"

namespace tessaline::desktop::host {
namespace {

constexpr const char* kChannel = "tessaline";
// A worker asking the UI thread something gives up after this long (the loop may have ended).
constexpr auto kUiCallTimeout = std::chrono::seconds(5);

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

class AppImpl;

// Lets threads reach the application while it exists, and nothing after.
struct Link {
  std::mutex mutex;
  AppImpl* app = nullptr;
};

struct PageState {
  std::string token;
  std::uint64_t generation = 0;
  std::function<bool()> close_handler;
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
  explicit AppImpl(AppContext context) : context_(std::move(context)), link_(std::make_shared<Link>()) {
    link_->app = this;
    emitter_ = std::make_shared<Emitter>(link_);
    windows_ = std::make_shared<Windows>(link_);
  }

  ~AppImpl() override {
    std::lock_guard lock(link_->mutex);
    link_->app = nullptr;
  }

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

  // Called on the UI thread with events from any thread, in emit order.
  void deliver_event(const std::string& event, const std::string& payload_json) {
    for (const auto& [label, page] : pages_) {
      if (events_.has_listener(label, event)) host_->evaluate_script(label, event_script(event, payload_json));
    }
  }

  // WebviewHandler
  platform::SchemeResponse serve(const platform::SchemeRequest& request) override;
  void on_message(const platform::PageMessage& message) override;
  bool allow_navigation(const platform::NavigationRequest& request) override {
    if (request.new_window) return false;
    return is_app_page(request.uri, kAppScheme) || request.uri.starts_with("about:");
  }
  bool on_close_requested(const std::string& label) override {
    auto it = pages_.find(label);
    if (it == pages_.end() || !it->second.close_handler) return false;
    return it->second.close_handler();
  }
  void on_page_started(const std::string& label) override {
    ++pages_[label].generation;
    events_.clear(label);
  }

  // PluginTarget
  bool minimize(const std::string& label) override { return host_->minimize(label); }
  bool maximize(const std::string& label) override { return host_->maximize(label); }
  bool unmaximize(const std::string& label) override { return host_->unmaximize(label); }
  bool hide(const std::string& label) override { return host_->hide(label); }
  bool start_dragging(const std::string& label) override { return host_->start_dragging(label); }
  std::optional<bool> is_maximized(const std::string& label) override { return host_->is_maximized(label); }
  Result<void> open_uri(const std::string& uri) override { return host_->open_uri(uri); }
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

void Emitter::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(link_->mutex);
  if (link_->app == nullptr) return;
  AppImpl* app = link_->app;
  app->host().post([app, event = std::string(event), payload = std::move(payload_json)] { app->deliver_event(event, payload); });
}

template <class T>
std::optional<T> Windows::on_ui(std::function<T(AppImpl&)> fn) {
  std::unique_lock lock(link_->mutex);
  AppImpl* app = link_->app;
  if (app == nullptr) return std::nullopt;
  if (app->host().on_ui_thread()) {
    lock.unlock();
    return fn(*app);
  }
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  app->host().post([app, fn = std::move(fn), promise] { promise->set_value(fn(*app)); });
  lock.unlock();
  if (result.wait_for(kUiCallTimeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool Windows::exists(std::string_view label) {
  return on_ui<bool>([l = std::string(label)](AppImpl& app) { return app.host().has_window(l); }).value_or(false);
}
std::optional<bool> Windows::is_visible(std::string_view label) {
  return on_ui<std::optional<bool>>([l = std::string(label)](AppImpl& app) { return app.host().is_visible(l); })
      .value_or(std::nullopt);
}
bool Windows::show(std::string_view label) {
  return on_ui<bool>([l = std::string(label)](AppImpl& app) { return app.host().show(l); }).value_or(false);
}
bool Windows::hide(std::string_view label) {
  return on_ui<bool>([l = std::string(label)](AppImpl& app) { return app.host().hide(l); }).value_or(false);
}
bool Windows::focus(std::string_view label) {
  return on_ui<bool>([l = std::string(label)](AppImpl& app) { return app.host().focus(l); }).value_or(false);
}
void Windows::post_to_ui(std::function<void()> fn) {
  std::lock_guard lock(link_->mutex);
  if (link_->app != nullptr) link_->app->host().post(std::move(fn));
}

void AppImpl::start() {
  // Windows still flagged are the framework's to create, with its default storage folder.
  std::filesystem::path default_folder;
  if (auto local = platform::local_app_data_dir()) default_folder = *local / context_.config.identifier;
  for (const WindowDescription& window : context_.config.windows) {
    if (!window.create_at_start) continue;
    if (auto created = create_window(window, default_folder); !created) {
      std::fprintf(stderr, "error while running the application: %s\n", created.error().message.c_str());
      std::_Exit(1);
    }
  }
  if (setup_) {
    SetupContext setup{*this, std::move(pending_)};
    if (auto done = setup_(setup); !done) {
      std::fprintf(stderr, "error while running the application: setup failed: %s\n", done.error().message.c_str());
      std::_Exit(1);
    }
  }
}

Result<void> AppImpl::create_window(const WindowDescription& window, const std::filesystem::path& data_folder) {
  PageState& page = pages_[window.label];
  page.token = random_token();

  platform::WebviewWindowOptions options;
  options.label = window.label;
  options.title = window.title;
  options.start_url = std::string(kAppScheme) + "://localhost/" + window.url;
  options.user_agent = window.user_agent;
  options.width = window.width;
  options.height = window.height;
  options.min_width = window.min_width;
  options.min_height = window.min_height;
  options.resizable = window.resizable;
  options.decorations = window.decorations;
  options.transparent = window.transparent;
  options.centered = window.centered;
  options.visible = window.visible;
  options.focused = window.focused;
  options.maximized = window.maximized;
  options.always_on_top = window.always_on_top;
  options.skip_taskbar = window.skip_taskbar;
  options.data_folder = data_folder;
  options.user_script = bridge_script(page.token, kChannel);
  options.message_channel = kChannel;
  auto created = host_->create_window(options);
  if (!created) pages_.erase(window.label);
  return created;
}

platform::SchemeResponse AppImpl::serve(const platform::SchemeRequest& request) {
  platform::SchemeResponse response;
  const EmbeddedAsset* asset = context_.files == nullptr ? nullptr : find_asset(*context_.files, decode_uri_path(request.path));
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  auto body = decompress(*asset);
  if (!body) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = body.error().message;
    return response;
  }
  response.content_type = std::string(content_type_for(asset->path));
  response.body = std::move(*body);
  if (!context_.config.content_security_policy.empty()) {
    response.headers.emplace_back("Content-Security-Policy", context_.config.content_security_policy);
  }
  return response;
}

Responder AppImpl::responder_for(const std::string& label, std::uint64_t generation, std::uint64_t id) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Link> link = link_;
  return [link, used, label, generation, id](InvokeReply reply) {
    if (used->exchange(true)) return;
    std::lock_guard lock(link->mutex);
    AppImpl* app = link->app;
    if (app == nullptr) return;
    app->host().post([app, label, generation, id, reply = std::move(reply)] {
      // A reply for a page that has since been reloaded has no one waiting for it.
      auto it = app->pages_.find(label);
      if (it == app->pages_.end() || it->second.generation != generation) return;
      app->host().evaluate_script(label, reply_script(id, reply));
    });
  };
}

void AppImpl::on_message(const platform::PageMessage& message) {
  auto page = pages_.find(message.window_label);
  if (page == pages_.end()) return;
  std::optional<PageCall> call = parse_page_call(message.body);
  // Only the top frame of our own page knows the token; anything else is dropped unanswered.
  if (!call || call->token != page->second.token || !is_app_page(message.page_uri, kAppScheme)) {
    std::fprintf(stderr, "[host] dropped a page message from outside the application's page\n");
    return;
  }
  Responder respond = responder_for(message.window_label, page->second.generation, call->id);

  if (!is_json_object(call->args_json)) {
    respond(ReplyFrameworkError{"invalid args for command `" + call->command + "`: expected an object"});
    return;
  }
  if (call->command.starts_with("plugin:")) {
    if (auto refusal = check_permission(call->command, message.window_label)) {
      respond(ReplyFrameworkError{*refusal});
      return;
    }
    respond(run_plugin_command(call->command, call->args_json, message.window_label, *this, events_));
    return;
  }
  InvokeMessage invoke{call->command, call->args_json, message.window_label, respond};
  if (!invoke_ || !invoke_(invoke)) respond(ReplyFrameworkError{"Command " + call->command + " not found"});
}

}  // namespace

Result<std::unique_ptr<Application>> Application::build(AppContext context) {
  auto app = std::make_unique<AppImpl>(std::move(context));
  if (auto connected = app->connect(); !connected) return std::unexpected(connected.error());
  return std::unique_ptr<Application>(std::move(app));
}

Result<void> create_pending_windows(SetupContext& setup) {
  for (const PendingWindow& pending : setup.pending_windows) {
    if (auto created = setup.app.create_window(pending.window, pending.data_folder); !created) return created;
  }
  return {};
}

}  // namespace tessaline::desktop::host
