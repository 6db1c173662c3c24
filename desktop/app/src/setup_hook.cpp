/*
 * Forwards the application's managed state, unchanged, to the desktop shell's set-up hook.
 */
#include "setup_hook.hpp"

#include "tessaline/desktop/shell/setup_app.hpp"

namespace tessaline::desktop::app {

host::SetupHook make_setup_hook(std::shared_ptr<ManagedState> managed) {
  return shell::make_setup_hook(std::move(managed));
}

}  // namespace tessaline::desktop::app
