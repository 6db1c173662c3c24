#include "tessaline/desktop/shell/setup_app.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "tessaline/platform/global_shortcut.hpp"
#include "tessaline/platform/quit_signals.hpp"
#include "tessaline/platform/tray.hpp"

namespace tessaline::desktop::shell {
namespace {

constexpr std::string_view kDefaultProductName = "Tessaline";

// Threads that the handlers start (quit); joined when the shell ends.
class TaskGroup {
 public:
  ~TaskGroup() { join_all(); }
  void start(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!closed_) threads_.emplace_back(std::move(task));
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// The handlers' view of the running application.
class HostShellApp final : public ShellApp {
 public:
  HostShellApp(host::Application& app, std::shared_ptr<ManagedState> managed, TaskGroup& tasks,
               std::stop_source tunneld_stop, std::shared_ptr<TunneldKeeper> keeper)
      : app_(app),
        managed_(std::move(managed)),
        tasks_(tasks),
        tunneld_stop_(std::move(tunneld_stop)),
        keeper_(std::move(keeper)) {}

  bool has_window(std::string_view label) override { return app_.windows()->exists(label); }
  bool show(std::string_view label) override { return app_.windows()->show(label); }
  bool unminimize(std::string_view label) override { return app_.unminimize(std::string(label)); }
  bool focus(std::string_view label) override { return app_.windows()->focus(label); }
  bool hide(std::string_view label) override { return app_.windows()->hide(label); }
  void emit(std::string_view event, std::string payload_json) override {
    app_.events()->emit(event, std::move(payload_json));
  }
  std::shared_ptr<TunnelRequests> tunneld() override { return managed_->tunneld(); }
  void spawn(std::function<void()> task) override { tasks_.start(std::move(task)); }
  void exit(int code) override { app_.exit(code); }
  void stop_tunneld_restarts() override { tunneld_stop_.request_stop(); }
  bool end_tunnel_left_behind(std::chrono::milliseconds limit) override {
    return keeper_->end_tunnel_left_behind(limit);
  }
  void end_unanswering_tunneld(std::chrono::milliseconds limit) override { keeper_->end_unanswering_service(limit); }

 private:
  host::Application& app_;
  std::shared_ptr<ManagedState> managed_;
  TaskGroup& tasks_;
  std::stop_source tunneld_stop_;
  std::shared_ptr<TunneldKeeper> keeper_;
};

// What the hook builds; kept as long as the application keeps its hook. It ends in order: the
// service's start-up and restart task is stopped, the handlers' tasks are joined, then the tray goes.
struct Shell {
  ~Shell() { tunneld_stop.request_stop(); }
  std::stop_source tunneld_stop;  // also asked by quit: a service asked to end is not restarted
  std::shared_ptr<ShellHandlers> handlers;
  std::unique_ptr<platform::GlobalShortcuts> shortcuts;
  std::unique_ptr<platform::TrayIcon> tray;
  TaskGroup tasks;
  std::jthread tunneld_start;
};

std::optional<platform::RgbaImage> tray_image(const host::AppContext& context) {
  if (!context.default_icon) return std::nullopt;
  const auto& icon = *context.default_icon;
  if (icon.width <= 0 || icon.height <= 0) return std::nullopt;
  return platform::RgbaImage{static_cast<std::uint32_t>(icon.width), static_cast<std::uint32_t>(icon.height),
                             {icon.rgba.begin(), icon.rgba.end()}};
}

void register_shortcut(Shell& shell) {
  auto shortcuts = platform::GlobalShortcuts::create(
      [handlers = shell.handlers](const platform::Shortcut& shortcut, platform::ShortcutState state) {
        handlers->on_global_shortcut(shortcut, state);
      });
  // Another program may hold the combination: the shortcut then does nothing.
  if (!shortcuts) return;
  if (!(*shortcuts)->register_shortcut(kToggleShortcut)) return;
  shell.shortcuts = std::move(*shortcuts);
}

Result<void> build_tray(Shell& shell, host::Application& app) {
  auto product = app.context().config.product_name;
  if (product.empty()) product = kDefaultProductName;
  platform::TrayIconOptions options{
      .id = std::string(kTrayIconId),
      .tooltip = tray_tooltip(product),
      .menu = tray_menu(product),
      .image = tray_image(app.context()),
      .on_menu = [handlers = shell.handlers](const std::string& id) { handlers->on_tray_menu_event(id); },
      .on_icon = [handlers = shell.handlers](const platform::TrayIconEvent& event) {
        handlers->on_tray_icon_event(event);
      },
      .on_embedded = [handlers = shell.handlers](bool embedded) { handlers->set_tray_shown(embedded); },
  };
  auto tray = platform::TrayIcon::create(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  shell.tray = std::move(*tray);
  shell.handlers->set_tray_shown(shell.tray->embedded());
  return {};
}

}  // namespace

host::SetupHook make_setup_hook(std::shared_ptr<ManagedState> managed, SetupOptions options) {
  auto shell = std::make_shared<Shell>();
  return [shell, managed, options](host::SetupContext& setup) -> Result<void> {
    if (auto created = host::create_pending_windows(setup); !created) return created;

    host::Application& app = setup.app;
    auto keeper = std::make_shared<TunneldKeeper>(options.tunneld);
    shell->handlers = std::make_shared<ShellHandlers>(
        std::make_shared<HostShellApp>(app, managed, shell->tasks, shell->tunneld_stop, keeper), options.timings);
    register_shortcut(*shell);

    // Without a tray that shows the icon there is no way back to a hidden window: close then
    // quits (the handlers follow the tray host).
    (void)build_tray(*shell, app);
    if (app.windows()->exists(kMainWindow)) {
      app.on_close_requested(std::string(kMainWindow),
                             [handlers = shell->handlers] { return handlers->on_main_window_close(); });
      app.on_hidden_by_page(std::string(kMainWindow), [handlers = shell->handlers] { handlers->on_main_window_hidden(); });
    }

    // Being asked to end is the same as Quit: the service takes its tunnel down first.
    platform::on_quit_request([handlers = shell->handlers] { handlers->quit(); });

    shell->tunneld_start = std::jthread([managed, keeper, events = app.events(), stop = shell->tunneld_stop.get_token()] {
      keeper->run(*managed, events, stop);
    });
    return {};
  };
}

}  // namespace tessaline::desktop::shell
