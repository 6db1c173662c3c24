#pragma once
// Start of the tunnel service: make sure something answers on the pipe, starting the service
// from the program's own folder when nothing does, then create the one client of the process,
// greet the service and register the client for the tunnel commands.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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
  // Starts the service with the single argument "run", tied to this process's life; `ended` is
  // called, from another thread, with how it ended.
  std::function<Result<void>(const std::filesystem::path& program, std::function<void(std::string)> ended)>
      start_service;

  int probe_count = 50;
  std::chrono::milliseconds probe_interval{100};
  // A service that comes up after the probes is still looked for, less and less often.
  std::chrono::milliseconds late_retry_first{1'000};
  std::chrono::milliseconds late_retry_max{30'000};
  // A service this process started is started again when it ends, after a pause that doubles
  // from the first to the longest; once one has run for the longest pause, it starts over.
  std::chrono::milliseconds restart_first{1'000};
  std::chrono::milliseconds restart_max{30'000};
  // Where the restarts are told; standard error when empty.
  std::function<void(std::string_view)> log;
  TunneldClientTimings client;

  // The real pipe, the real executable, children started from a process-long thread.
  static TunneldStartOptions system();
};

// The ends of the services this process started, in order.
class ServiceEnds {
 public:
  // What start_service is given for a service it starts.
  std::function<void(std::string)> reporter();
  // A service was started with a reporter of this: its end is to be waited for.
  void started();
  bool watching() const;
  // The next end's text; none once `stop` is requested.
  std::optional<std::string> wait(std::stop_token stop);

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> ends;
    bool watching = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "tessaline-tunneld" beside the given program file, or the error texts of the start.
Result<std::filesystem::path> tunneld_path_beside(const Result<std::filesystem::path>& current_executable);

// Probes, starts when nothing answers, and probes again up to probe_count times. The end of a
// service started here is reported to `ends` when given.
Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop = {},
                                    ServiceEnds* ends = nullptr);

// The whole start-up task; blocks (run it on its own thread). Registers the client in `state`
// once the hello has finished, whatever its outcome. When the first attempt fails, probes again
// with growing pauses until a service answers or `stop` is requested.
// Gives the client registered, or null when stopped before.
std::shared_ptr<TunneldClient> connect_tunneld(ManagedState& state, std::shared_ptr<EventEmitter> events,
                                               TunneldStartOptions options, std::stop_token stop = {},
                                               ServiceEnds* ends = nullptr);

// Starts the service again each time one that this process started ends, until `stop`; once a
// started one answers, `answering` is called. Gives up watching when another service answers by
// then: that one is not ours to start.
void keep_tunneld_running(const TunneldStartOptions& options, ServiceEnds& ends, std::stop_token stop,
                          std::function<void()> answering = {});

// For the life of the program: connect_tunneld, then keep_tunneld_running when the service was
// started here. A service found running is only probed (by the client) and never started.
void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop);

}  // namespace tessaline::desktop
