#include "run.hpp"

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
std::unique_ptr<platform::SingleInstance> claim_session_or_exit() {
  const std::string name = platform::session_instance_name("tessaline-vpn");
  if (name.empty()) return nullptr;  // no display: the start fails later on its own
  auto claim = platform::claim_single_instance(name);
  if (!claim) {
    std::fprintf(stderr, "tessaline-vpn: cannot tell whether it already runs: %s\n", claim.error().message.c_str());
    return nullptr;
  }
  if (std::holds_alternative<platform::AnotherInstanceRuns>(*claim)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return std::move(std::get<std::unique_ptr<platform::SingleInstance>>(*claim));
}

void bring_forward(host::Application& app) {
  app.post_to_ui([&app] {
    constexpr std::string_view kMain = "main";
    if (!app.windows()->exists(kMain)) return;
    app.windows()->show(kMain);
    app.unminimize(std::string(kMain));
    app.windows()->focus(kMain);
  });
}

}  // namespace

void run() {
  const auto instance = claim_session_or_exit();
  choose_webview_runtime();

  host::AppContext context = build_context_on_sized_thread();

  std::vector<host::PendingWindow> pending;
  if (context.config.identifier == kIdentifier) {
    const auto system = make_system_profile_access();
    auto folder = select_webview_profile(context.config.identifier, *system);
    if (!folder) {
      if (std::string_view(folder.error().stage) != stage::repair_declined) show_failure_dialog(folder.error());
      return;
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

  auto app = host::Application::build(std::move(context));
  if (!app) fatal("error while running the application", app.error().message);

  // Lives until the process ends; asynchronous commands run on it.
  static commands::WorkerPool workers;
  (*app)->set_setup_hook(make_setup_hook(managed), std::move(pending));
  (*app)->set_invoke_handler(commands::invoke_handler({managed, (*app)->windows(), workers.spawner()}));
  if (instance) instance->on_activation([app = app->get()] { bring_forward(*app); });

  const int exit_code = (*app)->run();
  // The shell ends its own threads in order (the service's start-up task, the quit task, the
  // tray) with the application. Command tasks still running (a panel call may take its 20 s)
  // are not waited for: the process ends under them, and the service it started with it.
  app->reset();
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace tessaline::desktop::app
