#include "tessaline/desktop/tunneld_client/start.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tied_service.hpp"

namespace tessaline::desktop {
namespace {

// Sleeps unless stop is requested; false when it was.
bool pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return !never.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void tell(const TunneldStartOptions& options, const std::string& line) {
  if (options.log) {
    options.log(line);
    return;
  }
  std::fprintf(stderr, "tessaline-vpn: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Hands the events on and tells the watch what state the service reports.
class WatchedEvents final : public EventEmitter {
 public:
  WatchedEvents(std::shared_ptr<EventEmitter> events, std::shared_ptr<TunnelWatch> watch)
      : events_(std::move(events)), watch_(std::move(watch)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (event == kStateEvent) watch_->state_told(payload_json);
    if (events_) events_->emit(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<TunnelWatch> watch_;
};

}  // namespace

std::function<void(std::string)> ServiceEnds::reporter() {
  return [state = state_](std::string how) {
    {
      std::lock_guard lock(state->mutex);
      state->ends.push_back(std::move(how));
      --state->running;
    }
    state->changed.notify_all();
  };
}

void ServiceEnds::started() {
  std::lock_guard lock(state_->mutex);
  state_->watching = true;
  ++state_->running;
}

void ServiceEnds::start_failed(std::string how) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ends.push_back(std::move(how));
  }
  state_->changed.notify_all();
}

bool ServiceEnds::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->watching;
}

bool ServiceEnds::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running > 0;
}

std::optional<std::string> ServiceEnds::wait(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const auto ready = [this] { return !state_->ends.empty(); };
  const bool got = limit == std::chrono::milliseconds::max()
                       ? state_->changed.wait(lock, stop, ready)
                       : state_->changed.wait_for(lock, stop, limit, ready);
  if (!got || stop.stop_requested()) return std::nullopt;
  std::string how = std::move(state_->ends.front());
  state_->ends.pop_front();
  return how;
}

bool ServiceEnds::wait_all_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->running <= 0; });
}

TunneldStartOptions TunneldStartOptions::system() {
  TunneldStartOptions options;
  options.open_pipe = system_pipe_opener();
  options.current_executable = platform::current_executable;
  options.start_service = start_tied_service;
  options.end_services = end_tied_services;
  return options;
}

Result<std::filesystem::path> tunneld_path_beside(const Result<std::filesystem::path>& current_executable) {
  if (!current_executable) return fail("current_exe: " + current_executable.error().message);
  if (!current_executable->has_parent_path() || current_executable->parent_path() == *current_executable) {
    return fail("current_exe has no parent");
  }
  auto path = current_executable->parent_path() / platform::executable_name("tessaline-tunneld");
  std::error_code error;
  (void)std::filesystem::status(path, error);
  if (error) return fail("tunneld binary not found next to GUI at " + path.string());
  return path;
}

namespace {

Result<void> start_service(const TunneldStartOptions& options, ServiceEnds* ends) {
  auto program = tunneld_path_beside(options.current_executable());
  if (!program) return std::unexpected(program.error());
  if (auto started = options.start_service(*program, ends ? ends->reporter() : nullptr); !started) {
    return fail("spawn tunneld: " + started.error().message);
  }
  if (ends) ends->started();
  return {};
}

// Probes until a service is there, at most probe_count times with a pause after each; the last
// probe's outcome.
std::expected<void, PipeOpenError> wait_for_service(const TunneldStartOptions& options, std::stop_token stop) {
  std::expected<void, PipeOpenError> probe = std::unexpected(PipeOpenError{PipeOpenError::Kind::Absent, ""});
  for (int count = 0; count < options.probe_count; ++count) {
    probe = probe_tunneld_pipe(options.open_pipe);
    if (service_present(probe) || !pause(stop, options.probe_interval)) break;
  }
  return probe;
}

}  // namespace

Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop, ServiceEnds* ends) {
  auto first = probe_tunneld_pipe(options.open_pipe);
  if (service_present(first)) return {};

  if (auto started = start_service(options, ends); !started) return started;
  const auto probe = wait_for_service(options, stop);
  if (service_present(probe)) return {};
  if (probe.error().kind == PipeOpenError::Kind::Refused) return fail(probe.error().message);
  return fail("tunneld did not come up within 5s");
}

TunneldKeeper::TunneldKeeper(TunneldStartOptions options) : options_(std::move(options)) {}

void TunneldKeeper::note_down(const PipeOpenError& error) {
  auto text = service_down_text(error);
  if (!text) return;
  // A refusal is told once, not at every look.
  if (error.kind == PipeOpenError::Kind::Refused && *text != last_refusal_) {
    last_refusal_ = *text;
    tell(options_, *text);
  }
  gate_->set_down_text(std::move(*text));
}

void TunneldKeeper::connect(const std::shared_ptr<EventEmitter>& events, std::stop_token stop) {
  if (client_) {
    // The page learns the new service's state as soon as the client is connected again.
    client_->reopen_now();
    return;
  }
  auto client = TunneldClient::start(options_.open_pipe, std::make_shared<WatchedEvents>(events, watch_), options_.client);
  // The first request of the process; its outcome changes nothing. The program may end
  // meanwhile: then nothing is handed on.
  struct Hello {
    std::mutex mutex;
    std::condition_variable_any answered;
    bool done = false;
  };
  auto hello = std::make_shared<Hello>();
  client.request_async(protocol::request::Hello{}, std::chrono::steady_clock::now(), [hello](TunnelReply) {
    {
      std::lock_guard lock(hello->mutex);
      hello->done = true;
    }
    hello->answered.notify_all();
  });
  {
    std::unique_lock lock(hello->mutex);
    if (!hello->answered.wait(lock, stop, [&] { return hello->done; })) return;
  }
  client_ = std::make_shared<TunneldClient>(std::move(client));
  gate_->attach(client_);
}

bool TunneldKeeper::start_one() {
  std::lock_guard lock(start_mutex_);
  if (quitting_) return false;
  if (auto started = start_service(options_, &ends_); !started) {
    ends_.start_failed("could not be started: " + started.error().message);
    return false;
  }
  return true;
}

void TunneldKeeper::restart_after(const std::string& how, std::chrono::milliseconds wait,
                                  const std::shared_ptr<EventEmitter>& events, std::stop_token stop,
                                  bool& stop_watching) {
  tell(options_, "the tunnel service ended (" + how + "); starting it again in " + duration_text(wait));
  if (!pause(stop, wait)) return;
  if (auto probe = probe_tunneld_pipe(options_.open_pipe); service_present(probe)) {
    tell(options_, "another tunnel service answers: it is used and not watched");
    connect(events, stop);
    stop_watching = true;
    return;
  }
  if (!start_one()) return;
  auto probe = wait_for_service(options_, stop);
  if (service_present(probe)) {
    connect(events, stop);
  } else {
    note_down(probe.error());
  }
}

void TunneldKeeper::run(ManagedState& state, std::shared_ptr<EventEmitter> events, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // From the start, so that the tunnel commands say why they fail until a service answers.
  state.register_tunneld(gate_);

  auto started_at = Clock::now();
  {
    std::lock_guard lock(start_mutex_);
    if (quitting_) return;
  }
  if (auto first = ensure_tunneld_running(options_, stop, &ends_); first) {
    connect(events, stop);
  } else {
    tell(options_, "the tunnel service is not running: " + first.error().message);
    if (auto probe = probe_tunneld_pipe(options_.open_pipe); service_present(probe)) {
      connect(events, stop);
    } else {
      note_down(probe.error());
    }
  }

  auto look_again = options_.late_retry_first;
  auto restart_wait = options_.restart_first;
  while (!stop.stop_requested()) {
    // Watching ends only with a client to a service that is not ours.
    if (client_ && !ends_.watching()) return;
    // Without a client, look for a service now and then: one may come up late.
    const auto how = ends_.wait(stop, client_ ? std::chrono::milliseconds::max() : look_again);
    if (stop.stop_requested()) return;
    if (!how) {
      if (auto probe = probe_tunneld_pipe(options_.open_pipe); service_present(probe)) {
        connect(events, stop);
      } else {
        note_down(probe.error());
        look_again = std::min(look_again * 2, options_.late_retry_max);
      }
      continue;
    }
    if (Clock::now() - started_at >= options_.restart_max) restart_wait = options_.restart_first;  // it ran well
    bool stop_watching = false;
    restart_after(*how, restart_wait, events, stop, stop_watching);
    if (stop_watching) return;
    restart_wait = std::min(restart_wait * 2, options_.restart_max);
    started_at = Clock::now();
  }
}

bool TunneldKeeper::end_tunnel_left_behind(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(start_mutex_);
    quitting_ = true;
    if (!ends_.watching() || ends_.running()) return false;
    if (!watch_->may_be_up()) return true;
    tell(options_, "quitting while the tunnel service is down and a tunnel may be up: starting it once to remove what is left");
    if (auto started = start_service(options_, &ends_); !started) {
      tell(options_, "the tunnel service could not be started: " + started.error().message);
      return true;
    }
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  // Its start-up sweep runs before it serves anyone: an answer means it has run, and the shutdown
  // has taken down what the sweep left. A service does not end by itself: it is ended then.
  auto client = TunneldClient::start(options_.open_pipe, nullptr, {.reply_wait = limit, .reopen_delay = options_.probe_interval});
  auto reply = client.request(protocol::request::Shutdown{});
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  if (reply && options_.end_services) options_.end_services();
  if (!reply) {
    const auto* internal = std::get_if<CommandError::Internal>(&reply.error().kind);
    tell(options_, "the tunnel service did not take the shutdown: " + (internal ? internal->message : "failed"));
  } else if (ends_.wait_all_ended(left)) {
    tell(options_, "the tunnel service removed what was left and ended");
  } else {
    tell(options_, "the tunnel service did not end within " + duration_text(limit));
  }
  return true;
}

void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop) {
  TunneldKeeper(std::move(options)).run(state, std::move(events), stop);
}

}  // namespace tessaline::desktop
