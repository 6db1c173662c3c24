#include "run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app_context.hpp"
#include "build_info.hpp"
#include "fatal.hpp"
#include "profile_system.hpp"
#include "runtime_choice.hpp"
#include "setup_hook.hpp"
#include "storage_dialogs.hpp"
#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"
#include "tessaline/desktop/app_state.hpp"
#include "tessaline/desktop/command_error.hpp"
#include "tessaline/desktop/commands/dispatcher.hpp"
#include "tessaline/desktop/commands/worker_pool.hpp"
#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/managed_state.hpp"
#include "tessaline/desktop/store/install_id.hpp"
#include "tessaline/platform/single_instance.hpp"
#include "tessaline/platform/sized_thread.hpp"

namespace tessaline::desktop::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long quit waits for command tasks still running once the window has gone.
constexpr std::chrono::milliseconds kCommandsQuitWait{3000};

host::AppContext build_context_on_sized_thread() {
  std::optional<host::AppContext> context;
  auto ran = platform::run_on_sized_thread("app-context", kContextStackBytes,
                                           [&context] { context = build_app_context(host::embedded_web_files()); });
  if (!ran) fatal("unable to create thread with 8MiB stack", ran.error().message);
  if (!context) fatal("internal error", "the application context thread ended without a result");
  return std::move(*context);
}

// One program per session: a second start would share the first one's tunnel service and its
// Quit would take that tunnel down. It brings the first one's window forward instead.
struct SessionClaim {
  bool another_runs = false;
  std::unique_ptr<platform::SingleInstance> instance;  // null: no session, or it cannot be told
};

SessionClaim claim_session() {
  const std::string name = platform::session_instance_name("tessaline-vpn");
  if (name.empty()) return {};  // no display: the start fails later on its own
  auto claim = platform::claim_single_instance(name);
  if (!claim) {
    std::fprintf(stderr, "tessaline-vpn: cannot tell whether it already runs: %s\n", claim.error().message.c_str());
    return {};
  }
  if (std::holds_alternative<platform::AnotherInstanceRuns>(*claim)) return {.another_runs = true, .instance = nullptr};
  return {.instance = std::move(std::get<std::unique_ptr<platform::SingleInstance>>(*claim))};
}

// From the instance's own thread, for as long as it lives: the window control reaches the
// application only while it exists.
void bring_forward(const std::shared_ptr<WindowControl>& windows, host::Application* app) {
  windows->post_to_ui([windows, app] {
    constexpr std::string_view kMain = "main";
    if (!windows->exists(kMain)) return;
    windows->show(kMain);
    app->unminimize(std::string(kMain));
    windows->focus(kMain);
  });
}

}  // namespace

int run() {
  const SessionClaim session = claim_session();
  if (session.another_runs) return 0;
  choose_webview_runtime();

  host::AppContext context = build_context_on_sized_thread();

  std::vector<host::PendingWindow> pending;
  if (context.config.identifier == kIdentifier) {
    const auto system = make_system_profile_access();
    auto folder = select_webview_profile(context.config.identifier, *system);
    if (!folder) {
      if (std::string_view(folder.error().stage) != stage::repair_declined) show_failure_dialog(folder.error());
      return 0;
    }
    for (host::WindowDescription& window : context.config.windows) {
      if (!window.create_at_start) continue;
      pending.push_back(host::PendingWindow{window, *folder});
      window.create_at_start = false;
    }
  }

  auto install_id = store::load_or_create_install_id();
  if (!install_id) fatal("failed to load/create install_id", debug_text(install_id.error()));

  // Tokens travel to this origin: https, or plain http only on this machine (demo and test builds).
  if (auto origin = api::check_panel_origin(kPanelOrigin); !origin) {
    fatal("failed to initialise panel HTTP client", "panel origin: " + origin.error().message);
  }
  api::HttpClientSettings settings = api::panel_client_settings(kVersion);
  settings.ca_file = kPanelCaFile;
  auto client = api::HttpClient::create(settings);
  if (!client) fatal("failed to initialise panel HTTP client", "http client init: " + client.error().message);

  auto state = std::make_shared<AppState>();
  state->base_url = kPanelOrigin;
  state->device_id = std::move(*install_id);
  state->client = std::move(*client);
  auto managed = std::make_shared<ManagedState>(state);

  // Asynchronous commands run here; it outlives the application, whose dispatcher posts to it.
  commands::WorkerPool workers;
  auto app = host::Application::build(std::move(context));
  if (!app) fatal("error while running the application", app.error().message);

  (*app)->set_setup_hook(make_setup_hook(managed), std::move(pending));
  (*app)->set_invoke_handler(commands::invoke_handler({managed, (*app)->windows(), workers.spawner()}));
  if (session.instance) {
    session.instance->on_activation([windows = (*app)->windows(), app = app->get()] { bring_forward(windows, app); });
  }

  const int exit_code = (*app)->run();
  // Ends in order: the application takes the shell's threads (the service's start-up task, the
  // quit task), the tray and the windows with their web processes; then the command tasks get
  // a moment to finish, their replies going nowhere.
  app->reset();
  if (!workers.stop(kCommandsQuitWait)) {
    // A panel call cannot be cancelled and may take its 20 s: quit does not wait for it, and
    // the process ends under it rather than returning with it still running.
    std::fprintf(stderr, "tessaline-vpn: ending with commands still running\n");
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace tessaline::desktop::app
