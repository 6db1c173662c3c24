#include "tessaline/desktop/tunneld_client/start.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/paths.hpp"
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

}  // namespace

std::function<void(std::string)> ServiceEnds::reporter() {
  return [state = state_](std::string how) {
    {
      std::lock_guard lock(state->mutex);
      state->ends.push_back(std::move(how));
    }
    state->changed.notify_all();
  };
}

void ServiceEnds::started() {
  std::lock_guard lock(state_->mutex);
  state_->watching = true;
}

bool ServiceEnds::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->watching;
}

std::optional<std::string> ServiceEnds::wait(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait(lock, stop, [this] { return !state_->ends.empty(); })) return std::nullopt;
  std::string how = std::move(state_->ends.front());
  state_->ends.pop_front();
  return how;
}

TunneldStartOptions TunneldStartOptions::system() {
  TunneldStartOptions options;
  options.open_pipe = system_pipe_opener();
  options.current_executable = platform::current_executable;
  options.start_service = start_tied_service;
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

Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop, ServiceEnds* ends) {
  if (probe_tunneld_pipe(options.open_pipe)) return {};

  auto program = tunneld_path_beside(options.current_executable());
  if (!program) return std::unexpected(program.error());
  if (auto started = options.start_service(*program, ends ? ends->reporter() : nullptr); !started) {
    return fail("spawn tunneld: " + started.error().message);
  }
  if (ends) ends->started();
  for (int probe = 0; probe < options.probe_count; ++probe) {
    if (probe_tunneld_pipe(options.open_pipe)) return {};
    if (!pause(stop, options.probe_interval)) break;
  }
  return fail("tunneld did not come up within 5s");
}

std::shared_ptr<TunneldClient> connect_tunneld(ManagedState& state, std::shared_ptr<EventEmitter> events,
                                               TunneldStartOptions options, std::stop_token stop, ServiceEnds* ends) {
  if (!ensure_tunneld_running(options, stop, ends)) {
    // Not started, or not up in time: keep looking for a service that comes up later, but
    // never start a second one.
    auto wait = options.late_retry_first;
    for (;;) {
      if (!pause(stop, wait)) return nullptr;
      if (probe_tunneld_pipe(options.open_pipe)) break;
      wait = std::min(wait * 2, options.late_retry_max);
    }
  }

  auto client = TunneldClient::start(options.open_pipe, std::move(events), options.client);
  // The first request of the process; its outcome changes nothing. The program may end
  // meanwhile: then nothing is registered.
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
    if (!hello->answered.wait(lock, stop, [&] { return hello->done; })) return nullptr;
  }
  auto registered = std::make_shared<TunneldClient>(std::move(client));
  state.register_tunneld(registered);
  return registered;
}

void keep_tunneld_running(const TunneldStartOptions& options, ServiceEnds& ends, std::stop_token stop,
                          std::function<void()> answering) {
  using Clock = std::chrono::steady_clock;
  auto wait = options.restart_first;
  auto started_at = Clock::now();
  while (auto how = ends.wait(stop)) {
    if (Clock::now() - started_at >= options.restart_max) wait = options.restart_first;  // it ran well
    tell(options, "the tunnel service ended (" + *how + "); starting it again in " + duration_text(wait));
    if (!pause(stop, wait)) return;
    wait = std::min(wait * 2, options.restart_max);
    if (probe_tunneld_pipe(options.open_pipe)) {
      tell(options, "another tunnel service answers: it is used and not watched");
      return;
    }
    started_at = Clock::now();
    auto program = tunneld_path_beside(options.current_executable());
    auto started = program ? options.start_service(*program, ends.reporter()) : Result<void>(std::unexpected(program.error()));
    // Not started: counts as an end, so the next try follows the growing pause.
    if (!started) {
      ends.reporter()("could not be started: " + started.error().message);
      continue;
    }
    for (int probe = 0; probe < options.probe_count; ++probe) {
      if (probe_tunneld_pipe(options.open_pipe)) {
        if (answering) answering();
        break;
      }
      if (!pause(stop, options.probe_interval)) return;
    }
  }
}

void run_tunneld_service(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                         std::stop_token stop) {
  ServiceEnds ends;
  auto client = connect_tunneld(state, std::move(events), options, stop, &ends);
  if (!client || !ends.watching()) return;
  // The page learns the new service's state as soon as the client is connected again.
  keep_tunneld_running(options, ends, stop, [client] { client->reopen_now(); });
}

}  // namespace tessaline::desktop
