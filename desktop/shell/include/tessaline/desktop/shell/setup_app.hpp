#pragma once
// The set-up hook: the main window with its storage folder, the global shortcut, the tray icon
// and its menu, hide-on-close, the system's quit requests, and the start of the tunnel service.

#include <memory>

#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/managed_state.hpp"
#include "tessaline/desktop/shell/handlers.hpp"
#include "tessaline/desktop/tunneld_client/start.hpp"

namespace tessaline::desktop::shell {

struct SetupOptions {
  TunneldStartOptions tunneld = TunneldStartOptions::system();
  ShellTimings timings;
};

host::SetupHook make_setup_hook(std::shared_ptr<ManagedState> managed, SetupOptions options = {});

}  // namespace tessaline::desktop::shell
