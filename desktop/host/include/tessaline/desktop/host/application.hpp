#pragma once
// The webview application: the window host, the page bridge, the plug-in commands and the main
// loop. Start-up builds it from the application context, hands it the command dispatcher and
// the set-up hook, and runs it.

#include <functional>
#include <memory>
#include <string>

#include "tessaline/common/error.hpp"
#include "tessaline/desktop/host/app_context.hpp"
#include "tessaline/desktop/invoke.hpp"

namespace tessaline::desktop::host {

class Application;

// What the set-up hook gets: the application and the windows it is to create.
struct SetupContext {
  Application& app;
  std::vector<PendingWindow> pending_windows;
};

// Runs once on the UI thread when the loop starts. An error ends the program with its text.
using SetupHook = std::function<Result<void>(SetupContext&)>;

// Creates every pending window, in order; the first failure is the result.
Result<void> create_pending_windows(SetupContext& setup);

// The scheme the embedded pages are served from: tessaline://localhost/index.html, on Windows
// http://tessaline.localhost/index.html (the platform's page origin).
inline constexpr const char* kAppScheme = "tessaline";

class Application {
 public:
  // Connects to the display. Fails when there is none.
  static Result<std::unique_ptr<Application>> build(AppContext context);
  virtual ~Application() = default;

  virtual const AppContext& context() const = 0;

  // The handler of every page call that is not a "plugin:" command.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook, std::vector<PendingWindow> pending_windows) = 0;

  // Runs the loop: first creates the windows still flagged create-at-start, then runs the
  // set-up hook. Returns the exit code asked for with exit().
  virtual int run() = 0;

  // From any thread.
  virtual std::shared_ptr<EventEmitter> events() = 0;
  virtual std::shared_ptr<WindowControl> windows() = 0;
  virtual void exit(int exit_code) = 0;
  virtual void post_to_ui(std::function<void()> fn) = 0;

  // UI thread only (the set-up hook and the handlers it installs).
  virtual Result<void> create_window(const WindowDescription& window, const std::filesystem::path& data_folder) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  // Called on a close request of the window; returning true keeps the window open.
  virtual void on_close_requested(const std::string& label, std::function<bool()> handler) = 0;
  // Called after the window's own page has hidden it.
  virtual void on_hidden_by_page(const std::string& label, std::function<void()> handler) = 0;
};

}  // namespace tessaline::desktop::host
