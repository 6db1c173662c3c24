/*
 * Brings up the tunnel service when a pipe probe finds none. It finds the service binary beside
 * the running program, starts it through the options' start_service hook, and then probes the pipe
 * until the service is there or the probes run out. ServiceEnds shares one counted state with the
 * reporter callbacks given to started services, so a caller can learn how each one ended and
 * whether any still runs. run_tunneld_service hands the whole job to TunneldKeeper.
 */
#include "tessaline/desktop/tunneld_client/start.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "start_steps.hpp"
#include "tied_service.hpp"

namespace tessaline::desktop {

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // Nothing ever notifies this condition variable and its predicate is never true, so the wait
  // ends only by timeout or stop; the result is true only when the full duration passed without a
  // stop.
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
  // Whole seconds read as seconds: 2000 ms gives "2 s", while 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::function<void(std::string)> ServiceEnds::reporter() {
  // Each reporter holds the shared state, not this object, so it stays usable after the
  // ServiceEnds is gone. Every call records one end, lowers running and raises reported.
  return [state = state_](std::string how) {
    {
      std::lock_guard lock(state->mutex);
      state->ends.push_back(std::move(how));
      --state->running;
      ++state->reported;
    }
    state->changed.notify_all();
  };
}

// Counted before the spawn; start_failed takes the count back when no child started, and started
// marks that an end will be reported.
void ServiceEnds::starting() {
  std::lock_guard lock(state_->mutex);
  ++state_->running;
}

void ServiceEnds::start_failed() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->running;
  }
  state_->changed.notify_all();
}

void ServiceEnds::started() {
  std::lock_guard lock(state_->mutex);
  state_->watching = true;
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
  // milliseconds::max() means no limit and uses the untimed wait, since adding max() to the
  // clock's now would overflow.
  const bool got = limit == std::chrono::milliseconds::max()
                       ? state_->changed.wait(lock, stop, ready)
                       : state_->changed.wait_for(lock, stop, limit, ready);
  // A stop yields nothing even when an end is already queued, and that end stays queued for take.
  if (!got || stop.stop_requested()) return std::nullopt;
  std::string how = std::move(state_->ends.front());
  state_->ends.pop_front();
  return how;
}

std::optional<std::string> ServiceEnds::take() {
  std::lock_guard lock(state_->mutex);
  if (state_->ends.empty()) return std::nullopt;
  std::string how = std::move(state_->ends.front());
  state_->ends.pop_front();
  return how;
}

int ServiceEnds::reported() const {
  std::lock_guard lock(state_->mutex);
  return state_->reported;
}

bool ServiceEnds::wait_all_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // True once every counted start has ended or failed; false when the limit passes first.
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
  // A path whose parent is itself, such as a root, has no folder to look in.
  if (!current_executable->has_parent_path() || current_executable->parent_path() == *current_executable) {
    return fail("current_exe has no parent");
  }
  auto path = current_executable->parent_path() / platform::executable_name("tessaline-tunneld");
  std::error_code error;
  (void)std::filesystem::status(path, error);
  if (error) return fail("tunneld binary not found next to GUI at " + path.string());
  return path;
}

Result<void> start_service(const TunneldStartOptions& options, ServiceEnds* ends) {
  auto program = tunneld_path_beside(options.current_executable());
  if (!program) return std::unexpected(program.error());
  // Without ends, nothing is logged or counted and the service gets no end reporter.
  if (ends) {
    tell(options, "starting the tunnel service: " + program->string());
    ends->starting();
  }
  if (auto started = options.start_service(*program, ends ? ends->reporter() : nullptr); !started) {
    if (ends) ends->start_failed();
    return fail("spawn tunneld: " + started.error().message);
  }
  if (ends) ends->started();
  return {};
}

std::expected<void, PipeOpenError> wait_for_service(const TunneldStartOptions& options, std::stop_token stop,
                                                    const ServiceEnds* ends) {
  std::expected<void, PipeOpenError> probe = std::unexpected(PipeOpenError{PipeOpenError::Kind::Absent, ""});
  for (int count = 0; count < options.probe_count; ++count) {
    probe = probe_tunneld_pipe(options.open_pipe);
    // The loop ends early when the service is present, when a watched start has no service left
    // running, or when a stop cuts the pause short. Otherwise every probe is followed by a pause,
    // including the last; e.g. a probe_count of 3 gives three probes and three pauses.
    if (service_present(probe) || (ends && !ends->running()) || !sleep_unless_stopped(stop, options.probe_interval)) break;
  }
  return probe;
}

Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop, ServiceEnds* ends) {
  auto first = probe_tunneld_pipe(options.open_pipe);
  // A busy pipe also counts as present, so no service is started.
  if (service_present(first)) return {};

  if (auto started = start_service(options, ends); !started) return started;
  // ends is not passed here, so probing runs its full count even if the started service has
  // already ended.
  const auto probe = wait_for_service(options, stop);
  if (service_present(probe)) return {};
  // A refusal passes on its own message; every other failure reports that the service did not come
  // up.
  if (probe.error().kind == PipeOpenError::Kind::Refused) return fail(probe.error().message);
  return fail(std::string(kDidNotComeUpText));
}

void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop) {
  TunneldKeeper(std::move(options)).run(state, std::move(events), stop);
}

}  // namespace tessaline::desktop
