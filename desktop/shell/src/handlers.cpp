#include "tessaline/desktop/shell/handlers.hpp"

#include <future>

#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop::shell {

std::vector<platform::TrayMenuEntry> tray_menu(std::string_view product_name) {
  using platform::TrayMenuItem;
  using platform::TrayMenuSeparator;
  return {
      TrayMenuItem{"show", "Show " + std::string(product_name)},
      TrayMenuItem{"hide", "Hide window"},
      TrayMenuSeparator{},
      TrayMenuItem{"connect", "Connect"},
      TrayMenuItem{"disconnect", "Disconnect"},
      TrayMenuSeparator{},
      TrayMenuItem{"quit", "Quit " + std::string(product_name)},
  };
}

std::string tray_tooltip(std::string_view product_name) { return std::string(product_name) + " VPN"; }

void ShellHandlers::on_tray_icon_event(const platform::TrayIconEvent& event) {
  const auto* click = std::get_if<platform::TrayClick>(&event);
  if (click && click->button == platform::MouseButton::Left && click->state == platform::ButtonState::Released) {
    show_main_window();
  }
}

void ShellHandlers::show_main_window() {
  if (!app_->has_window(kMainWindow)) return;
  app_->show(kMainWindow);
  app_->unminimize(kMainWindow);
  app_->focus(kMainWindow);
}

void ShellHandlers::on_tray_menu_event(const std::string& item_id) {
  if (item_id == "show") {
    show_main_window();
  } else if (item_id == "hide") {
    app_->hide(kMainWindow);
  } else if (item_id == "connect") {
    app_->emit(kTrayConnectEvent, "null");
  } else if (item_id == "disconnect") {
    app_->emit(kTrayDisconnectEvent, "null");
    // The tunnel goes down even while no page listens; the outcome changes nothing.
    if (auto client = app_->tunneld()) {
      client->request_async(protocol::request::Disconnect{}, std::chrono::steady_clock::now(), [](TunnelReply) {});
    }
  } else if (item_id == "quit") {
    quit();
  }
}

void ShellHandlers::on_global_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state) {
  if (state == platform::ShortcutState::Pressed && shortcut == kToggleShortcut) app_->emit(kHotkeyEvent, "null");
}

bool ShellHandlers::on_main_window_close() {
  app_->hide(kMainWindow);
  if (!tray_shown_) quit();
  return true;
}

void ShellHandlers::on_main_window_hidden() {
  if (!tray_shown_) quit();
}

void ShellHandlers::quit() {
  if (quitting_.exchange(true)) return;
  app_->spawn([app = app_, wait = timings_.quit_wait] { quit_app(*app, wait); });
}

void ShellHandlers::quit_app(ShellApp& app, std::chrono::milliseconds quit_wait) {
  app.stop_tunneld_restarts();
  if (app.end_tunnel_left_behind(quit_wait)) return app.exit(0);
  if (auto client = app.tunneld()) {
    // The service takes its tunnel down on shutdown; wait for that, but not for long. The
    // request itself may outlive the wait: the process ends under it.
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    client->request_async(protocol::request::Shutdown{}, std::chrono::steady_clock::now(), [done](TunnelReply reply) {
      // An error the service itself sent is an answer too.
      const auto* internal = reply ? nullptr : std::get_if<CommandError::Internal>(&reply.error().kind);
      done->set_value(reply || (internal && internal->message.starts_with(kServiceErrorPrefix)));
    });
    const bool answered = finished.wait_for(quit_wait) == std::future_status::ready && finished.get();
    // Stopped or hung, a service would keep its tunnel up once we are gone.
    if (!answered) app.end_unanswering_tunneld(quit_wait);
  }
  app.exit(0);
}

}  // namespace tessaline::desktop::shell
