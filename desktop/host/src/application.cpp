#include "tessaline/desktop/host/application.hpp"

#include <cstdlib>
#include <string>

#include "app_impl.hpp"
#include "tessaline/platform/dialogs.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::desktop::host {
namespace {

// Before the tray, the shortcut and the service: told (on Windows in a box too), then exit code 1.
[[noreturn]] void fail_at_start(const std::string& product, const std::string& text) {
  platform::report_fatal_failure(product, text);
  std::_Exit(1);
}

}  // namespace

void AppImpl::start() {
  // Windows still flagged are the framework's to create, with its default storage folder.
  std::filesystem::path default_folder;
  if (auto local = platform::local_app_data_dir()) default_folder = *local / context_.config.identifier;
  for (const WindowDescription& window : context_.config.windows) {
    if (!window.create_at_start) continue;
    if (auto created = create_window(window, default_folder); !created) {
      fail_at_start(context_.config.product_name, "error while running the application: " + created.error().message);
    }
  }
  if (setup_) {
    SetupContext setup{*this, std::move(pending_)};
    if (auto done = setup_(setup); !done) {
      fail_at_start(context_.config.product_name, "error while running the application: setup failed: " + done.error().message);
    }
  }
}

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
