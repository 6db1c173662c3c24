#pragma once
// What the tray, shortcut and window handlers need of the application.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessaline/desktop/tunnel_requests.hpp"

namespace tessaline::desktop::shell {

inline constexpr std::string_view kMainWindow = "main";

class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // Window calls on the UI thread; each returns false when there is no such window or it failed.
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;

  // To every page of the application; never waits for the page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The registered tunnel-service client, or null before it is registered.
  virtual std::shared_ptr<TunnelRequests> tunneld() = 0;
  // Runs a task off the UI thread; nothing waits for it.
  virtual void spawn(std::function<void()> task) = 0;
  // Ends the event loop and the process with this code; from any thread.
  virtual void exit(int code) = 0;
  // A tunnel service that ends from now on is not started again (it is being asked to end).
  virtual void stop_tunneld_restarts() {}
  // At quit: when the service this program started is down, what it may have left is removed
  // (by starting it once) and true is returned; false when a shutdown request is still to ask.
  virtual bool end_tunnel_left_behind(std::chrono::milliseconds /*limit*/) { return false; }
  // At quit, when the service did not answer the shutdown within the wait: one this program
  // started is ended and, while a tunnel may be up, started once more to remove it, within
  // `limit`; one it did not start is left alone.
  virtual void end_unanswering_tunneld(std::chrono::milliseconds /*limit*/) {}
};

}  // namespace tessaline::desktop::shell
