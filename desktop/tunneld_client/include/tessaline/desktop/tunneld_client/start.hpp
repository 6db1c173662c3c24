#pragma once
// Start of the tunnel service: make sure something answers on the pipe, starting the service
// from the program's own folder when nothing does, then create the one client of the process,
// greet the service and hand the client to what the tunnel commands hold.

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
#include "tessaline/desktop/tunneld_client/service_gate.hpp"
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
  // Ends at once every service started through start_service that still runs.
  std::function<void()> end_services;

  int probe_count = 50;
  std::chrono::milliseconds probe_interval{100};
  // A service that comes up after the probes is still looked for, less and less often.
  std::chrono::milliseconds late_retry_first{1'000};
  std::chrono::milliseconds late_retry_max{30'000};
  // A service this process started is started again when it ends (answered or not), after a
  // pause that doubles from the first to the longest; once one has run for the longest pause,
  // it starts over.
  std::chrono::milliseconds restart_first{1'000};
  std::chrono::milliseconds restart_max{30'000};
  // Where starts, ends and refusals are told; standard error when empty.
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
  // A start failed: counts as an end, with this text.
  void start_failed(std::string how);
  bool watching() const;
  // A service started here has not reported its end yet.
  bool running() const;
  // The next end's text; none once `stop` is requested or `limit` has passed.
  std::optional<std::string> wait(std::stop_token stop,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Waits until no service started here runs; false when `limit` passed first.
  bool wait_all_ended(std::chrono::milliseconds limit);

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> ends;
    bool watching = false;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "tessaline-tunneld" beside the given program file, or the error texts of the start.
Result<std::filesystem::path> tunneld_path_beside(const Result<std::filesystem::path>& current_executable);

// Probes, starts when no service is there (a busy pipe has one), and probes again up to
// probe_count times. The end of a service started here is reported to `ends` when given. When
// a server on the pipe was refused, the error is the refusal's text.
Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop = {},
                                    ServiceEnds* ends = nullptr);

// The tunnel service for the life of the program. `run` registers the gate at once, makes sure
// a service answers, greets it and hands the client to the gate; every service it started is
// watched from its start, answered or not, and started again with a growing pause when it
// ends. A service found running is not ours: it is used, never started or watched.
class TunneldKeeper {
 public:
  explicit TunneldKeeper(TunneldStartOptions options);

  // Blocks until `stop` (run it on its own thread).
  void run(ManagedState& state, std::shared_ptr<EventEmitter> events, std::stop_token stop);

  // At quit, once `run` was asked to stop. When the service started here is down while a
  // tunnel may be up, starts it once (its start-up sweep removes what is left), asks it to
  // end and waits for its end, all within `limit`. True when the service started here is down
  // (there is then nobody to ask for a shutdown); false when the caller should ask it.
  bool end_tunnel_left_behind(std::chrono::milliseconds limit);

  const std::shared_ptr<TunneldGate>& gate() const { return gate_; }

 private:
  void connect(const std::shared_ptr<EventEmitter>& events, std::stop_token stop);
  void note_down(const PipeOpenError& error);
  // Starts one service unless quitting; its failure counts as an end.
  bool start_one();
  void restart_after(const std::string& how, std::chrono::milliseconds wait, const std::shared_ptr<EventEmitter>& events,
                     std::stop_token stop, bool& stop_watching);

  const TunneldStartOptions options_;
  ServiceEnds ends_;
  const std::shared_ptr<TunnelWatch> watch_ = std::make_shared<TunnelWatch>();
  const std::shared_ptr<TunneldGate> gate_ = std::make_shared<TunneldGate>(watch_);
  std::shared_ptr<TunneldClient> client_;  // the run thread's
  std::string last_refusal_;               // the run thread's
  std::mutex start_mutex_;
  bool quitting_ = false;
};

// A TunneldKeeper's run, for those that need nothing else of it.
void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop);

}  // namespace tessaline::desktop
