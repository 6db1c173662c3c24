#pragma once
// The command dispatcher handed to the webview host.
//
// Synchronous commands run inline on the calling (window) thread and reply before the handler
// returns. Asynchronous ones are handed to `spawn` and reply from there, in completion order.
// Start-up owns the workers: it keeps a WorkerPool alive for the life of the program and passes
// its spawner here (or any other spawner that never runs the task inline).

#include <functional>
#include <memory>

#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/managed_state.hpp"

namespace tessaline::desktop::commands {

using Task = std::function<void()>;
using Spawner = std::function<void(Task)>;

struct DispatcherDeps {
  std::shared_ptr<ManagedState> managed;
  std::shared_ptr<WindowControl> windows;
  Spawner spawn;
};

// Recognises the command names of the table, exactly and case-sensitively; returns false for any
// other name without touching the responder.
InvokeHandler invoke_handler(DispatcherDeps deps);

}  // namespace tessaline::desktop::commands
