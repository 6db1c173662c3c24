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
  // While no service answers, the pipe is looked at again (a holder greeted, a free name given a
  // service of ours) after a pause that doubles from the first to the longest; a service started
  // here that ends is started again after the same pause. Once one has answered for the longest
  // pause, it starts over.
  std::chrono::milliseconds restart_first{1'000};
  std::chrono::milliseconds restart_max{30'000};
  // A service started here that has not answered a hello this long after its start hangs: it is
  // ended at the next look and another started, which gets twice as long (until one answers).
  std::chrono::milliseconds start_limit{30'000};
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
  // A service is being started with a reporter of this: counted before it starts, since it may
  // end (and report it) before the start returns.
  void starting();
  void start_failed();
  // Its start worked: its end is to be waited for.
  void started();
  bool watching() const;
  // A service started here has not reported its end yet.
  bool running() const;
  // The next end's text; none once `stop` is requested or `limit` has passed.
  std::optional<std::string> wait(std::stop_token stop,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // The next end's text if one is there.
  std::optional<std::string> take();
  // How many ends were reported so far.
  int reported() const;
  // Waits until no service started here runs; false when `limit` passed first.
  bool wait_all_ended(std::chrono::milliseconds limit);

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> ends;
    bool watching = false;
    int running = 0;
    int reported = 0;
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

// The tunnel service for the life of the program. `run` registers the gate at once and keeps
// working until a service answers a hello: a holder of the pipe is greeted, a free name gets a
// service started here, a failed start is tried again, all with a growing pause. Only a holder
// that leaves a hello unanswered on an open connection is not taken for the service; it is
// greeted again at each look, and ours is started once the name is free. Every service started
// here is watched from its start and started again when it ends. A service found running is not
// ours: it is used, never ended or watched, and ours is started once it has left the name.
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

  // At quit, when the shutdown got no answer: a service started here is ended, and, while a
  // tunnel may be up, started once more for its start-up sweep and shutdown, all within
  // `limit`. A service not started here is left alone, and the log says a tunnel may be left.
  void end_unanswering_service(std::chrono::milliseconds limit);

  const std::shared_ptr<TunneldGate>& gate() const { return gate_; }

 private:
  struct Look {
    bool answers = false;
    std::string why;  // why nothing answers, when there is something new to tell
  };
  Look look(const std::shared_ptr<EventEmitter>& events, std::stop_token stop);
  // Given up when an end is reported beyond `ends_before`: ours went before it answered.
  Look greet(const std::shared_ptr<EventEmitter>& events, std::stop_token stop, int ends_before);
  void note_down(const PipeOpenError& error);
  // Starts one service unless quitting; the error text when that failed.
  std::optional<std::string> start_one();
  // Until the service not started here that answered has left the name; false once stopped.
  bool wait_until_foreign_left(std::stop_token stop);
  // Waits, telling the ends of services started here as they come; false once stopped.
  bool rest(std::chrono::milliseconds wait, std::stop_token stop);
  void tell_ends(std::chrono::milliseconds next);
  // Under start_mutex_, quitting: starts one service for its sweep, asks it to end and waits.
  void sweep_with_a_fresh_service(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);

  const TunneldStartOptions options_;
  ServiceEnds ends_;
  const std::shared_ptr<TunnelWatch> watch_ = std::make_shared<TunnelWatch>();
  const std::shared_ptr<TunneldGate> gate_ = std::make_shared<TunneldGate>(watch_);
  std::shared_ptr<TunneldClient> client_;  // the run thread's
  std::string last_refusal_;               // the run thread's
  bool holder_silent_ = false;             // the run thread's: the holder left a hello unanswered
  std::chrono::steady_clock::time_point last_start_;  // the run thread's
  std::chrono::milliseconds start_limit_;             // the run thread's: for the service last started
  std::mutex start_mutex_;
  bool quitting_ = false;
  bool foreign_answers_ = false;  // a service not started here answers
};

// A TunneldKeeper's run, for those that need nothing else of it.
void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop);

}  // namespace tessaline::desktop
