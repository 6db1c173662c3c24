// The host's factory and the engine's identity.

#include <filesystem>
#include <system_error>

#include "gtk_webview_host.hpp"

namespace tessaline::platform {

using gtk::GtkWebviewHost;

Result<std::unique_ptr<WebviewHost>> WebviewHost::create(std::string scheme, WebviewHandler& handler) {
  // Without a GPU the engine's DMA-BUF renderer falls back to slow software paths: it doubles
  // the time to the first paint and costs tens of MiB. A value the user set is kept.
  std::error_code ignored;
  if (!std::filesystem::exists("/dev/dri", ignored)) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The script engine's optimising compilers kept adding code and working memory as the page's
  // functions got hotter: a window left open, changing screens now and then, grew its web process
  // for hours. The page does little work, and the engine's first compiler is enough for it. The
  // web process takes this from the environment it inherits; a value the user set is kept.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<WebviewHost>(new GtkWebviewHost(std::move(scheme), handler));
}

std::string WebviewHost::page_origin(std::string_view scheme) { return std::string(scheme) + "://localhost/"; }

std::string WebviewHost::engine_name() { return "WebKitGTK"; }

unsigned WebviewHost::engine_major_version() { return webkit_get_major_version(); }

}  // namespace tessaline::platform
