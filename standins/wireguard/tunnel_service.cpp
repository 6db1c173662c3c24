/*
 * Stands in for the WireGuard manager's tunnel services, backed by the platform service manager.
 * Install registers a service whose command line reruns this program with "/tunnelservice" and the
 * configuration path, and uninstall stops and deletes that service. The service process either
 * runs a live tunnel or idles until it is stopped. Each entry point first loads the scenario named
 * after the tunnel, whose delays and exit codes can slow a step or fail it before any real work.
 * The dump commands find a running service's configuration through its stored command line, then
 * print a formatted dump or ask the live tunnel for one.
 */
#include "tunnel_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

#include "awg_tunnel_record.hpp"
#include "dump.hpp"
#include "live_tunnel.hpp"
#include "standin_state.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::standins {
namespace {

// Set by on_stop on SIGTERM or SIGINT. Being volatile sig_atomic_t keeps the write from the
// handler well defined; stop_requested reads it before anything else.
volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using platform::ServiceErrorKind;
using platform::ServiceManager;
using platform::ServiceState;

// Every right the helpers need on one handle: query status for the existence check and state
// polling, stop and delete for removal, and start for a newly created service.
constexpr platform::AccessMask kAllServiceRights = platform::kServiceQueryConfig | platform::kServiceChangeConfig |
                                                   platform::kServiceQueryStatus | platform::kServiceStart |
                                                   platform::kServiceStop | platform::kServiceDelete;

std::optional<ServiceManager> open_manager() {
  auto manager = ServiceManager::open(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return std::nullopt;
  return std::move(*manager);
}

bool service_exists(const ServiceManager& manager, const std::string& service) {
  return manager.open_service(service, platform::kServiceQueryStatus).has_value();
}

// Stops the service, waits up to two seconds for its process to go, then deletes it.
void remove_service(const ServiceManager& manager, const std::string& service) {
  auto handle = manager.open_service(service, kAllServiceRights);
  if (!handle) return;
  (void)handle->stop();
  // 40 polls of 50 ms give the two-second limit. A failed state query ends the wait early, as a
  // Stopped state does, and the delete is attempted either way.
  for (int i = 0; i < 40; ++i) {
    const auto state = handle->query_state();
    if (!state || *state == ServiceState::Stopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)handle->remove();
}

// The configuration file of a running tunnel service: the last argument of its command line.
std::optional<std::string> running_conf_path(const std::string& service) {
  auto manager = ServiceManager::open(platform::kManagerConnect);
  if (!manager) return std::nullopt;
  auto handle = manager->open_service(service, platform::kServiceQueryStatus | platform::kServiceQueryConfig);
  if (!handle) return std::nullopt;
  const auto state = handle->query_state();
  const auto config = handle->query_config();
  // Only a Running service counts, so a stopped registration reads as "No such device" in
  // show_dump.
  if (!state || *state != ServiceState::Running || !config) return std::nullopt;
  const auto args = split_command_line(config->command_line);
  // install_tunnel_service stores self path, "/tunnelservice" and configuration path, so index 2
  // is the configuration; a command line of fewer than three parts gives no path.
  if (args.size() < 3) return std::nullopt;
  return args[2];
}

std::string read_text(const std::string& path) {
  // Read in binary so the parsers get the bytes unchanged; a file that cannot be opened yields an
  // empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

live::LiveTunnelSettings live_settings(const std::string& name, const Scenario& scenario, live::TunnelFlavor flavor) {
  return {name, scenario.netns, scenario.interface, flavor};
}

// A service stops on its stop control or when its registration is gone (a test's folder removed),
// so none is left behind.
bool stop_requested(const char* service) {
  // The flag is checked first, so no service-manager call is made once a signal has arrived.
  if (g_stop) return true;
  // A null name (the environment variable unset) leaves only the signal able to stop the service.
  if (!service) return false;
  const auto manager = ServiceManager::open(platform::kManagerConnect);
  if (!manager) return false;
  const auto handle = manager->open_service(service, platform::kServiceQueryStatus);
  // Only a NotFound error counts as a removed registration; any other failure, including failing
  // to open the manager, keeps the service running.
  return !handle && handle.error().kind == ServiceErrorKind::NotFound;
}

}  // namespace

int install_tunnel_service(const std::string& self_path, const std::string& conf_path) {
  // The tunnel name is the file name without its extension, e.g. "/x/office.conf" gives "office",
  // which names both the scenario and the service.
  const std::string name = std::filesystem::path(conf_path).stem().string();
  const Scenario scenario = load_scenario(name);
  // The scenario's delay comes before its exit code, so a failing install still takes the
  // configured time.
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.install_delay_ms));
  if (scenario.install_exit != 0) {
    std::cerr << "wireguard: installing the tunnel service failed (scenario)\n";
    return scenario.install_exit;
  }
  if (!std::filesystem::exists(conf_path)) {
    std::cerr << "wireguard: cannot read " << conf_path << "\n";
    return 1;
  }
  // The real tool reads the configuration before it installs anything.
  if (scenario.mode == Mode::Live) {
    // In live mode a bad configuration or interface name fails here, before any service is
    // touched.
    const auto conf = live::parse_live_conf(read_text(conf_path), live::TunnelFlavor::Standard);
    if (!conf) {
      std::cerr << "wireguard: " << conf.error() << "\n";
      return 1;
    }
    if (const auto interface = live::interface_name(live_settings(name, scenario, live::TunnelFlavor::Standard)); !interface) {
      std::cerr << "wireguard: " << interface.error() << "\n";
      return 1;
    }
  }
  const std::string service = wireguard_service_name(name);
  const auto manager = open_manager();
  if (!manager) {
    std::cerr << "wireguard: cannot open the service manager\n";
    return 1;
  }
  // A second install over an existing service replaces it, as the real tool does.
  if (service_exists(*manager, service)) remove_service(*manager, service);
  // The service reruns this program with the configuration path, which running_conf_path later
  // reads back at index 2.
  const std::vector<std::string> command{self_path, "/tunnelservice", conf_path};
  const platform::NewService spec{service, "WireGuard Tunnel: " + name, join_command_line(command)};
  auto created = manager->create_service(spec, kAllServiceRights);
  if (!created) {
    std::cerr << "wireguard: create service: " << created.error().message << "\n";
    return 1;
  }
  // If start fails, the created service stays registered and the command returns 1.
  if (auto started = created->start(); !started) {
    std::cerr << "wireguard: start service: " << started.error().message << "\n";
    return 1;
  }
  return 0;
}

int uninstall_tunnel_service(const std::string& name) {
  const Scenario scenario = load_scenario(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.uninstall_delay_ms));
  if (scenario.uninstall_exit != 0) {
    std::cerr << "wireguard: removing the tunnel service failed (scenario)\n";
    return scenario.uninstall_exit;
  }
  const std::string service = wireguard_service_name(name);
  const auto manager = open_manager();
  // Unlike install, uninstall treats a missing service, or a manager that cannot be opened, as an
  // error; the removal itself reports no failure.
  if (!manager || !service_exists(*manager, service)) {
    std::cerr << "wireguard: the tunnel service does not exist\n";
    return 1;
  }
  remove_service(*manager, service);
  return 0;
}

int run_tunnel_service(const std::string& conf_path) {
  const std::string name = std::filesystem::path(conf_path).stem().string();
  // The handlers go in first, so a stop during scenario loading still sets the flag.
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  const char* service = std::getenv("TESSALINE_SERVICE_NAME");
  // Live mode hands the same stop check to the live tunnel. Otherwise the loop below polls it
  // every 100 ms, and each poll opens the service manager.
  if (const Scenario scenario = load_scenario(name); scenario.mode == Mode::Live) {
    return live::run_live_tunnel(live_settings(name, scenario, live::TunnelFlavor::Standard), read_text(conf_path),
                                 [service] { return stop_requested(service); });
  }
  while (!stop_requested(service)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int show_dump(const std::string& name) {
  // Looks only at a running service, so a stopped tunnel reports no device before its scenario is
  // read.
  const auto conf_path = running_conf_path(wireguard_service_name(name));
  if (!conf_path) {
    std::cerr << "Unable to access interface: No such device\n";
    return 1;
  }
  const Scenario scenario = load_scenario(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.dump_delay_ms));
  if (scenario.dump_exit != 0) return scenario.dump_exit;
  if (scenario.mode == Mode::Live) {
    // Flushed so anything already buffered on standard output comes out ahead of the live dump's
    // output.
    std::cout.flush();
    return live::show_live_dump(live_settings(name, scenario, live::TunnelFlavor::Standard));
  }
  // The dump is built from the scenario, the configuration text and the current Unix time in
  // seconds.
  std::cout << format_dump(scenario, read_text(*conf_path), unix_now());
  return 0;
}

int show_awg_dump(const std::string& name) {
  // The configuration comes from awg::running_tunnel_conf, not from a service's command line, and
  // this path applies no dump delay.
  const auto conf = awg::running_tunnel_conf(name);
  if (!conf) {
    std::cerr << "Unable to access interface: No such device\n";
    return 1;
  }
  const Scenario scenario = load_scenario(name);
  if (scenario.dump_exit != 0) return scenario.dump_exit;
  if (scenario.mode == Mode::Live) {
    std::cout.flush();
    return live::show_live_dump(live_settings(name, scenario, live::TunnelFlavor::Amnezia));
  }
  std::cout << format_dump(scenario, *conf, unix_now());
  return 0;
}

}  // namespace tessaline::standins
