#include "setup_hook.hpp"

namespace tessaline::desktop::app {

host::SetupHook make_setup_hook(std::shared_ptr<ManagedState> /*managed*/) {
  return [](host::SetupContext& setup) { return host::create_pending_windows(setup); };
}

}  // namespace tessaline::desktop::app
