#pragma once
// The set-up hook that start-up hands to the application.

#include <memory>

#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/managed_state.hpp"

namespace tessaline::desktop::app {

// The desktop shell's hook: windows, shortcut, tray, hide-on-close, start of the tunnel service.
host::SetupHook make_setup_hook(std::shared_ptr<ManagedState> managed);

}  // namespace tessaline::desktop::app
