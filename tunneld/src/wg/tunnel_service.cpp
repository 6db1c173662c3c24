/*
 * Installs and removes a tunnel of either flavor. install_tunnel always writes the configuration
 * file first. It then hands an Amnezia tunnel to the AmneziaWG service code, or otherwise runs
 * wireguard.exe with /installtunnelservice and the file's path. uninstall_tunnel first drops the
 * tunnel's name-resolution rule, then either runs the AmneziaWG uninstall or runs wireguard.exe
 * /uninstalltunnelservice and then pauses. tunnel_service_down asks the service manager directly
 * and blocks while it does.
 */
#include "wg/tunnel_service.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/process.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/service_manager.hpp"
#include "dns/dns.hpp"
#include "log/log.hpp"
#include "wg/awg_service.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::wg {
namespace {

namespace fs = std::filesystem;

// The installation folder from the options, if set, is searched in place of the running program's
// folder.
Result<fs::path> locate_wireguard(const TunnelServiceOptions& options) {
  const std::string tool = platform::executable_name("wireguard");
  auto found = options.install_dir ? locate_vendor_tool_in(*options.install_dir, "wireguard", tool)
                                   : locate_vendor_tool("wireguard", tool);
  if (!found) return fail("locate wireguard.exe: " + found.error().message);
  return found;
}

// A tool that could not be started, or one that hung and was ended.
std::string run_failure(std::string_view call, const Error& error) {
  // A run that timed out names the call; any other run error is reported as a failure to start the
  // tool.
  if (tools::timed_out(error)) return std::string(call) + " failed: " + error.message;
  return "spawn wireguard.exe: " + error.message;
}

bool service_missing(const std::string& service) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  // When the service manager cannot be reached this returns false, so a failed uninstall is then
  // reported as an error.
  if (!manager) return false;
  const auto handle = manager->open_service(service, platform::kServiceQueryStatus);
  return !handle && handle.error().kind == platform::ServiceErrorKind::NotFound;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  // The timer runs on the coroutine's own executor, so the pause waits without blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<void>> install_tunnel(std::string name, protocol::Flavor flavor, std::string conf,
                                             TunnelServiceOptions options) {
  // The file is written before either path is taken, so an Amnezia tunnel's split default route is
  // already on disk when its service is created.
  const auto path = write_tunnel_conf(name, flavor, conf);
  if (!path) co_return std::unexpected(path.error());
  if (flavor == protocol::Flavor::Amnezia) co_return co_await install_awg_tunnel(name, *path, options.install_dir, options.awg);

  const auto wireguard = locate_wireguard(options);
  if (!wireguard) co_return std::unexpected(wireguard.error());
  logging::log_event(logging::Level::Info, logging::kWgTarget, "installing WG tunnel via wireguard.exe",
                     {logging::text("wg", wireguard->string()), logging::text("conf_path", path->string())});
  platform::ProcessSpec spec;
  spec.program = *wireguard;
  spec.args = {"/installtunnelservice", path->string()};
  spec.time_limit = options.service_tool_limit;
  const auto ran = co_await platform::run_process(std::move(spec));
  if (!ran) co_return fail(run_failure("wireguard.exe /installtunnelservice", ran.error()));
  // A run that started but exited with a non-zero status ends up here.
  if (!ran->status.success()) {
    co_return fail("wireguard.exe /installtunnelservice failed: exit " + platform::exit_status_text(ran->status) +
                   " (is this process elevated?)");
  }
  co_return Result<void>{};
}

bool tunnel_service_down(const std::string& name, protocol::Flavor flavor) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) return false;
  auto handle = manager->open_service(
      flavor == protocol::Flavor::Amnezia ? amnezia_service_name(name) : wireguard_service_name(name),
      platform::kServiceQueryStatus);
  // A NotFound failure counts as down; any other failure to open the service gives false.
  if (!handle) return handle.error().kind == platform::ServiceErrorKind::NotFound;
  // A service whose process died keeps its record but is no longer running.
  const auto state = handle->query_state();
  // A failed state query gives false.
  return state && (*state == platform::ServiceState::Stopped || *state == platform::ServiceState::StopPending);
}

asio::awaitable<Result<void>> uninstall_tunnel(std::string name, protocol::Flavor flavor,
                                               TunnelServiceOptions options) {
  // The tunnel's name-resolution rule goes with it; every outcome is ignored.
  // A named value: GCC 12 destroys a temporary inside a co_await expression twice.
  const tools::ToolOptions tool_options{.install_dir = options.install_dir};
  (void)co_await dns::remove_nrpt_rule(name, tool_options);
  if (flavor == protocol::Flavor::Amnezia) {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "uninstalling AWG tunnel service",
                       {logging::text("name", name)});
    co_return co_await uninstall_awg_tunnel_service(amnezia_service_name(name), options.awg);
  }

  const auto wireguard = locate_wireguard(options);
  if (!wireguard) co_return std::unexpected(wireguard.error());
  logging::log_event(logging::Level::Info, logging::kWgTarget, "uninstalling WG tunnel service", {logging::text("name", name)});
  platform::ProcessSpec spec;
  spec.program = *wireguard;
  // The tool takes the tunnel's name here, while the check below uses the WireGuard service name
  // derived from it.
  spec.args = {"/uninstalltunnelservice", name};
  spec.time_limit = options.service_tool_limit;
  const auto ran = co_await platform::run_process(std::move(spec));
  if (!ran) co_return fail(run_failure("wireguard.exe /uninstalltunnelservice", ran.error()));
  if (!ran->status.success()) {
    // A tunnel that was never installed makes the tool fail too; only a service that is still
    // there means the removal failed.
    if (!service_missing(wireguard_service_name(name))) {
      co_return fail("wireguard.exe /uninstalltunnelservice failed: exit " + platform::exit_status_text(ran->status));
    }
  }
  // The pause runs both after success and after a failure that was accepted because the service is
  // already missing.
  co_await pause(options.uninstall_pause);
  co_return Result<void>{};
}

}  // namespace tessaline::tunneld::wg
