#include "tessaline/desktop/tunneld_client/start.hpp"

#include <condition_variable>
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

}  // namespace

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

Result<void> ensure_tunneld_running(const TunneldStartOptions& options, std::stop_token stop) {
  if (probe_tunneld_pipe(options.open_pipe)) return {};

  auto program = tunneld_path_beside(options.current_executable());
  if (!program) return std::unexpected(program.error());
  if (auto started = options.start_service(*program); !started) {
    return fail("spawn tunneld: " + started.error().message);
  }
  for (int probe = 0; probe < options.probe_count; ++probe) {
    if (probe_tunneld_pipe(options.open_pipe)) return {};
    if (!pause(stop, options.probe_interval)) break;
  }
  return fail("tunneld did not come up within 5s");
}

void connect_tunneld(ManagedState& state, std::shared_ptr<EventEmitter> events, TunneldStartOptions options,
                     std::stop_token stop) {
  if (!ensure_tunneld_running(options, stop)) {
    // Not started, or not up in time: keep looking for a service that comes up later, but
    // never start a second one.
    auto wait = options.late_retry_first;
    for (;;) {
      if (!pause(stop, wait)) return;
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
    if (!hello->answered.wait(lock, stop, [&] { return hello->done; })) return;
  }
  state.register_tunneld(std::make_shared<TunneldClient>(std::move(client)));
}

}  // namespace tessaline::desktop
