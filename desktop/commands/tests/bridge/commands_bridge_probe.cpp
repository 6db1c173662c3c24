// The real command dispatcher behind the real page bridge, for the window test.
//   commands_bridge_probe <data folder> [tunneld]
// With "tunneld" the tunnel-service client is started on TESSALINE_PIPE and registered.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app_context.hpp"
#include "tessaline/desktop/commands/dispatcher.hpp"
#include "tessaline/desktop/commands/worker_pool.hpp"
#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

namespace host = tessaline::desktop::host;
using namespace tessaline::desktop;

namespace tessaline::desktop::host {
// Declares the embedded page file set handed to build_app_context below.
const EmbeddedFileSet& commands_page_files();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: commands_bridge_probe <data folder> [tunneld]\n");
    return 2;
  }
  const std::string data_folder = argv[1];
  const bool with_tunneld = argc > 2 && std::string(argv[2]) == "tunneld";

  host::AppContext context = app::build_app_context(host::commands_page_files());
  // The first window's description is copied before its create_at_start flag is cleared, so the
  // build does not open it; the setup hook creates it afterwards with the data folder from the
  // command line.
  host::WindowDescription window = context.config.windows.at(0);
  context.config.windows[0].create_at_start = false;
  auto built = host::Application::build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  host::Application& app = **built;

  // This panel address is the one the bridge test expects back from panel_base_url.
  auto state = std::make_shared<AppState>();
  state->base_url = "https://panel.example.test:8443";
  auto managed = std::make_shared<ManagedState>(state);
  if (with_tunneld) {
    managed->register_tunneld(std::make_shared<TunneldClient>(TunneldClient::start(system_pipe_opener(), app.events())));
  }
  // Static, so the pool's threads live as long as the process; std::_Exit at the end skips its
  // destructor.
  static commands::WorkerPool workers(4);
  auto dispatch = commands::invoke_handler({managed, app.windows(), workers.spawner()});

  // Every command except "report" goes to the real dispatcher. "report" prints its arguments as
  // one REPORT line on stdout, answers null and exits with code 0, and the test parses that line.
  app.set_invoke_handler([&](InvokeMessage& message) {
    if (message.command != "report") return dispatch(message);
    std::printf("REPORT %s\n", message.args_json.c_str());
    std::fflush(stdout);
    message.respond(ReplyValue{"null"});
    app.exit(0);
    return true;
  });
  app.set_setup_hook(host::create_pending_windows, {host::PendingWindow{window, data_folder}});

  // Acts as a watchdog: without a report within 40 seconds the app exits with code 3, which is
  // inside the test's 45-second wait.
  std::thread([&app] {  // never hang a test run
    std::this_thread::sleep_for(std::chrono::seconds(40));
    app.exit(3);
  }).detach();
  const int code = app.run();
  // Flushed by hand because std::_Exit does not flush stdio buffers or run destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
