// The host's factory and the engine's identity.

#include "gtk_webview_host.hpp"

namespace tessaline::platform {

using gtk::GtkWebviewHost;

Result<std::unique_ptr<WebviewHost>> WebviewHost::create(std::string scheme, WebviewHandler& handler) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<WebviewHost>(new GtkWebviewHost(std::move(scheme), handler));
}

std::string WebviewHost::engine_name() { return "WebKitGTK"; }

unsigned WebviewHost::engine_major_version() { return webkit_get_major_version(); }

}  // namespace tessaline::platform
