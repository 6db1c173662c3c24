/*
 * Installs and removes the service that runs an AmneziaWG tunnel, and finds the launcher that
 * service runs. install_awg_service and uninstall_awg_service make blocking service-manager calls.
 * The coroutines install_awg_tunnel and uninstall_awg_tunnel_service wrap those calls in functions
 * built by install_work and uninstall_work, then await them through run_blocking. The reinstall
 * wait and the uninstall wait both poll through wait_until, using the values in AwgServiceTimings.
 */
#include "wg/awg_service.hpp"

#include <thread>

#include "blocking_pool.hpp"
#include "log/log.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/service_manager.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::wg {
namespace {

namespace fs = std::filesystem;
using platform::ServiceErrorKind;
using platform::ServiceManager;
using platform::ServiceState;

// These rights are enough to stop and delete a service and then poll it; the same set is used for
// an old service on reinstall and for a service being uninstalled.
constexpr platform::AccessMask kRemoveRights =
    platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus;

// The step name comes first, so an error reads, for example, "create service: <message>".
Error scm_error(std::string_view step, const platform::ServiceError& error) {
  return Error{std::string(step) + ": " + error.message};
}

bool service_gone(const ServiceManager& manager, const std::string& name) {
  const auto service = manager.open_service(name, platform::kServiceQueryStatus);
  // Only a NotFound failure counts as gone; any other failure to open the service counts as the
  // service still being there.
  return !service && service.error().kind == ServiceErrorKind::NotFound;
}

// Polls until the condition holds or the limit has passed; true when it held.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  // The condition is checked before the deadline, so it runs at least once even with a zero limit;
  // with a limit of 10000 and a poll of 50 it is checked about 200 times.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

// The blocking work is built outside the coroutines: GCC 12 mishandles capturing lambdas inside them.
std::function<Result<void>()> install_work(std::string service_name, std::string display_name, fs::path launcher,
                                           fs::path conf_path, AwgServiceTimings timings) {
  // The lambda keeps its own copies of every argument, so it does not refer to the caller's
  // variables.
  return [=] { return install_awg_service(service_name, display_name, launcher, conf_path, timings); };
}

std::function<Result<void>()> uninstall_work(std::string service_name, AwgServiceTimings timings) {
  return [=] { return uninstall_awg_service(service_name, timings); };
}

}  // namespace

Result<fs::path> locate_awg_launcher_in(const fs::path& dir) {
  const std::string launcher = platform::executable_name("tessaline-awg-tunnel");
  const std::vector<fs::path> candidates{dir / launcher, dir / "vendor" / "awg" / launcher};
  const auto found = first_candidate_inside(dir, candidates);
  if (!found) return std::unexpected(found.error());
  // An error from the search is passed up, while an empty result becomes a not-found error naming
  // both candidate paths.
  if (!*found) return fail(not_found_text(launcher, candidates));
  return **found;
}

Result<fs::path> locate_awg_launcher() {
  const auto dir = installation_dir();
  if (!dir) return std::unexpected(dir.error());
  return locate_awg_launcher_in(*dir);
}

std::string awg_service_command_line(const fs::path& launcher, const fs::path& conf_path) {
  return quote_argument(launcher.string()) + " /tunnelservice " + quote_argument(conf_path.string());
}

Result<void> install_awg_service(const std::string& service_name, const std::string& display_name,
                                 const fs::path& launcher, const fs::path& conf_path, const AwgServiceTimings& timings) {
  auto manager = ServiceManager::open(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return std::unexpected(scm_error("scm connect", manager.error()));

  // An old service of that name goes first; creation only works once it has stopped and is gone.
  if (auto old = manager->open_service(service_name, kRemoveRights)) {
    (void)old->stop();
    (void)old->remove();
    // A deleted service's record goes away only once every handle to it is closed, so this handle
    // is released before the wait. The results of stop, remove and the wait are all ignored; if
    // the old service is still there, the create below fails instead.
    old->close();
    (void)wait_until([&] { return service_gone(*manager, service_name); }, timings.reinstall_limit, timings.poll);
  }

  auto service = manager->create_service({service_name, display_name, awg_service_command_line(launcher, conf_path)},
                                         platform::kServiceChangeConfig | platform::kServiceQueryStatus |
                                             platform::kServiceStart);
  if (!service) return std::unexpected(scm_error("create service", service.error()));
  // If this step fails, the call returns without starting the service, and the newly created
  // service stays registered.
  if (auto set = service->set_sid_type(platform::ServiceSidType::Unrestricted); !set) {
    return std::unexpected(scm_error("set service SID type", set.error()));
  }
  if (auto started = service->start(); !started) return std::unexpected(scm_error("start service", started.error()));
  return {};
}

Result<void> uninstall_awg_service(const std::string& service_name, const AwgServiceTimings& timings) {
  auto manager = ServiceManager::open(platform::kManagerConnect);
  if (!manager) return std::unexpected(scm_error("scm connect", manager.error()));
  auto service = manager->open_service(service_name, kRemoveRights);
  if (!service) {
    if (service.error().kind == ServiceErrorKind::NotFound) return {};  // a missing service counts as removed
    return std::unexpected(scm_error("open service", service.error()));
  }
  (void)service->stop();
  (void)wait_until(
      [&] {
        // Either a failed query or the Stopped state ends the wait.
        const auto state = service->query_state();
        return !state || *state == ServiceState::Stopped;
      },
      timings.uninstall_pause, timings.poll);
  // The delete is requested even if the wait above ran out without the service stopping.
  const auto removed = service->remove();
  service->close();
  // MarkedForDeletion means a delete was already requested, so it counts as success.
  if (removed || removed.error().kind == ServiceErrorKind::MarkedForDeletion) return {};
  // A failed delete matters only while the service is still there.
  if (service_gone(*manager, service_name)) return {};
  return std::unexpected(scm_error("delete service", removed.error()));
}

asio::awaitable<Result<void>> install_awg_tunnel(std::string name, fs::path conf_path,
                                                 std::optional<fs::path> install_dir, AwgServiceTimings timings) {
  // A given installation folder is searched in place of the folder of the running program.
  const auto launcher = install_dir ? locate_awg_launcher_in(*install_dir) : locate_awg_launcher();
  if (!launcher) co_return fail("locate awg launcher: " + launcher.error().message);
  std::string service_name = amnezia_service_name(name);
  std::string display_name = std::string(kAmneziaDisplayPrefix) + name;
  logging::log_event(logging::Level::Info, logging::kWgTarget, "installing AWG tunnel via SCM",
                     {logging::text("name", name), logging::text("launcher", launcher->string()),
                      logging::text("conf_path", conf_path.string())});
  auto work = install_work(std::move(service_name), std::move(display_name), *launcher, std::move(conf_path), timings);
  const auto result = co_await run_blocking(std::move(work));
  co_return result;
}

asio::awaitable<Result<void>> uninstall_awg_tunnel_service(std::string service_name, AwgServiceTimings timings) {
  auto work = uninstall_work(std::move(service_name), timings);
  const auto result = co_await run_blocking(std::move(work));
  co_return result;
}

}  // namespace tessaline::tunneld::wg
