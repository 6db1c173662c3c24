// The windows: created from their descriptions on the UI thread, and reached from any thread.

#include <chrono>
#include <future>
#include <random>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "bridge_script.hpp"

namespace tessaline::desktop::host {
namespace {

// A worker asking the UI thread something gives up after this long (the loop may have ended).
constexpr auto kUiCallTimeout = std::chrono::seconds(5);

// Four draws from std::random_device, each printed as at least eight hex digits; with 32-bit draws
// the result is a 32-character token.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

}  // namespace

// Returns fn's result from the UI thread, or nullopt when the application is gone, the wait times
// out, or the posted call is destroyed before running. On the UI thread itself it calls fn inline,
// since posting and then waiting there would block the very loop that has to run it.
template <class T>
std::optional<T> Windows::on_ui(std::function<T(AppImpl&)> fn) {
  std::unique_lock lock(link_->mutex);
  AppImpl* app = link_->app;
  if (app == nullptr) return std::nullopt;
  if (app->host().on_ui_thread()) {
    // Unlocked before fn runs, so fn can take the link's mutex again (for example through emit)
    // without deadlocking on the non-recursive mutex.
    lock.unlock();
    return fn(*app);
  }
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  app->host().post([app, fn = std::move(fn), promise] { promise->set_value(fn(*app)); });
  // Released before the wait, so the destructor can clear the link meanwhile instead of stalling
  // for up to the timeout.
  lock.unlock();
  if (result.wait_for(kUiCallTimeout) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the application went before the call ran
  }
}

bool Windows::exists(std::string_view label) {
  return on_ui<bool>([l = std::string(label)](AppImpl& app) { return app.host().has_window(l); }).value_or(false);
}
// Both the outer nullopt (no application, timeout) and the host's own nullopt for an unknown
// window come out as nullopt.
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

// The page state and its token are created before the window, because the bridge script must
// already carry the token. On failure the entry is erased so no stale token remains. The start URL
// is the origin, which ends in a slash, followed by the window's url.
Result<void> AppImpl::create_window(const WindowDescription& window, const std::filesystem::path& data_folder) {
  PageState& page = pages_[window.label];
  page.token = random_token();

  platform::WebviewWindowOptions options;
  options.label = window.label;
  options.title = window.title;
  options.start_url = app_origin() + window.url;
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
  options.shadow = window.shadow;
  options.zoom_hotkeys = window.zoom_hotkeys;
  options.general_autofill = window.autofill;
  options.browser_extensions = window.browser_extensions;
  options.data_folder = data_folder;
  options.user_script = bridge_script(page.token, kChannel);
  options.message_channel = kChannel;
  auto created = host_->create_window(options);
  if (!created) pages_.erase(window.label);
  return created;
}

}  // namespace tessaline::desktop::host
