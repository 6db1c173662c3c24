// The floor of the start-up benchmark: the program's own window, made by the same host with the
// same description, showing one static line of text and nothing else. What it takes to show is
// what the toolkit and the web engine cost; the program's start is measured against it.
//   startup_floor <web data folder>

#include <cstdio>

#include "app_context.hpp"
#include "tessaline/desktop/host/application.hpp"

namespace tessaline::desktop::host {
const EmbeddedFileSet& floor_page_files();
}

namespace host = tessaline::desktop::host;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_floor <web data folder>\n");
    return 2;
  }
  host::AppContext context = tessaline::desktop::app::build_app_context(host::floor_page_files());
  host::WindowDescription window = context.config.windows.at(0);
  context.config.windows[0].create_at_start = false;
  auto app = host::Application::build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "startup_floor: %s\n", app.error().message.c_str());
    return 1;
  }
  (*app)->set_invoke_handler([](tessaline::desktop::InvokeMessage&) { return false; });
  (*app)->set_setup_hook(host::create_pending_windows, {host::PendingWindow{window, argv[1]}});
  return (*app)->run();
}
