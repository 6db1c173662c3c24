/*
 * Three synchronous bodies: the build's version, the panel base URL read from the managed state,
 * and a show/hide toggle of the window named main.
 */
#include "bodies.hpp"

namespace tessaline::desktop::commands {

InvokeReply app_version(Call&) { return reply_value(TESSALINE_VERSION); }

InvokeReply panel_base_url(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_value((*state)->base_url);
}

InvokeReply toggle_window(Call& call) {
  constexpr std::string_view kMain = "main";
  auto& windows = call.windows();
  if (!windows.exists(kMain)) return reply_null();
  // An unknown visibility counts as hidden, so the window is then shown and focused.
  if (windows.is_visible(kMain).value_or(false)) {
    windows.hide(kMain);
  } else {
    windows.show(kMain);
    windows.focus(kMain);
  }
  return reply_null();
}

}  // namespace tessaline::desktop::commands
