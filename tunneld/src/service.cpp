#include "service.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data_folder.hpp"
#include "log/log.hpp"
#include "pipe/server.hpp"
#include "routes/route_record.hpp"
#include "runtime.hpp"
#include "sweep/leftovers.hpp"
#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/platform/log_file.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::tunneld {
namespace {

// Our module that plays the async runtime's part.
constexpr const char* kRuntimeModule = "tessaline_tunneld::runtime";

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

int run_service() {
  const auto log_path = platform::machine_data_dir() / kServiceLogName;
  // Seen before the folder is made ours, after which every entry looks the service's.
  routes::note_route_record_before_reset();
  // Before anything else: the whole folder made ours, whatever an earlier install or someone else
  // left in it. A folder that cannot be made ours, or a log it had to leave as it was, gets no
  // log from us.
  const auto taken = take_data_folder();
  const bool log_clear = taken && !taken->in_the_way(kServiceLogName);
  std::FILE* log_file = log_clear ? platform::open_append_log(log_path) : nullptr;

  logging::Subscriber subscriber;
  subscriber.filter = logging::Filter::from_variable(std::getenv("TESSALINE_LOG"));
  subscriber.stderr_colour = colour_wanted();
  subscriber.file = log_file;
  subscriber.file_path = log_path;
  subscriber.open_file = platform::open_append_log;
  logging::install(std::move(subscriber));
  if (!taken) logging::log_event(logging::Level::Error, logging::kMainTarget, taken.error().message);
  for (const auto& left : taken ? taken->left : std::vector<platform::LeftEntry>{}) {
    logging::log_event(logging::Level::Error, logging::kMainTarget, left_entry_text(left));
  }

  platform::ignore_broken_pipe_signal();
  auto runtime = Runtime::build(worker_threads_from(std::getenv(kWorkerThreadsVariable)));
  if (!runtime) {
    std::fprintf(stderr, "[tunneld] failed to build %s runtime: %s\n", kRuntimeModule, runtime.error().message.c_str());
    return 1;
  }

  pipe::ServerOptions options;
  options.address = platform::pipe_address();
  // Once the pipe is ours and before any client is served: a tunnel of the same name must not
  // be removed under it, nor a running instance's tunnel by this one.
  options.once_pipe_owned = sweep::remove_leftover_tunnels;
  std::string error = (*runtime)->block_on(pipe::serve_pipe(std::move(options)));
  logging::log_event(logging::Level::Error, logging::kMainTarget, "pipe server exited with error: " + error);
  runtime->reset();
  return 1;
}

}  // namespace tessaline::tunneld
