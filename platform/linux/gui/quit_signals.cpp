#include "tessaline/platform/quit_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

namespace tessaline::platform {
namespace {

gboolean on_signal(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void on_quit_request(std::function<void()> handler) {
  // Kept for the life of the process, as the sources that call it.
  auto* kept = new std::function<void()>(std::move(handler));
  g_unix_signal_add(SIGTERM, on_signal, kept);
  g_unix_signal_add(SIGINT, on_signal, kept);
}

}  // namespace tessaline::platform
