#pragma once
// Start of the tunnel service: make sure something answers on the pipe, starting the service
// from the program's own folder when nothing does, then create the one client of the process,
// greet the service and register the client for the tunnel commands.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "tessaline/common/error.hpp"
#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/managed_state.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

namespace tessaline::desktop {

struct TunneldStartOptions {
  PipeOpener open_pipe;
  // The running program's own file.
  std::function<Result<std::filesystem::path>()> current_executable;
  // Starts the service with the single argument "run", tied to this process's life.
  std::function<Result<void>(const std::filesystem::path& program)> start_service;

  int probe_count = 50;
  std::chrono::milliseconds probe_interval{100};
  // A service that comes up after the probes is still looked for, less and less often.
  std::chrono::milliseconds late_retry_first{1'000};
  std::chrono::milliseconds late_retry_max{30'000};
  TunneldClientTimings client;

  // The real pipe, the real executable, children started from a process-long thread.
  static TunneldStartOptions system();
};

// "tessaline-tunneld" beside the given program file, or the error texts of the start.
Result<std::filesystem::path> tunneld_path_beside(const Result<std::filesystem::path>& current_executable);

// Probes, starts when nothing answers, and probes again up to probe_count times.
Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop = {});

// The whole start-up task; blocks (run it on its own thread). Registers the client in `state`
// once the hello has finished, whatever its outcome. When the first attempt fails, probes again
// with growing pauses until a service answers or `stop` is requested.
void connect_tunneld(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                     std::stop_token stop = {});

}  // namespace tessaline::desktop
