#include "tunnel_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "dump.hpp"
#include "live_tunnel.hpp"
#include "standin_state.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::standins {
namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits up to two seconds for a stopped service's process to go.
void wait_until_stopped(const std::string& service) {
  for (int i = 0; i < 40; ++i) {
    const auto status = platform::query_service(service);
    if (!status || !*status || !(*status)->running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

live::LiveTunnelSettings live_settings(const std::string& name, const Scenario& scenario, live::TunnelFlavor flavor) {
  return {name, scenario.netns, scenario.interface, flavor};
}

// A service stops on its stop control or when its registration is gone (a test's folder removed).
bool stop_requested(const char* service) {
  if (g_stop) return true;
  if (!service) return false;
  const auto status = platform::query_service(service);
  return status && !*status;
}

void remove_service(const std::string& service) {
  (void)platform::stop_service(service);
  wait_until_stopped(service);
  (void)platform::delete_service(service);
}

}  // namespace

int install_tunnel_service(const std::string& self_path, const std::string& conf_path) {
  const std::string name = std::filesystem::path(conf_path).stem().string();
  const Scenario scenario = load_scenario(name);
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
  const std::string service = std::string(kWireGuardServicePrefix) + name;
  // A second install over an existing service replaces it, as the real tool does.
  if (const auto existing = platform::query_service(service); existing && *existing) remove_service(service);
  const platform::ServiceSpec spec{service, "WireGuard Tunnel: " + name, {self_path, "/tunnelservice", conf_path}};
  if (auto created = platform::create_service(spec); !created) {
    std::cerr << "wireguard: create service: " << created.error().message << "\n";
    return 1;
  }
  if (auto started = platform::start_service(service); !started) {
    std::cerr << "wireguard: start service: " << started.error().message << "\n";
    return 1;
  }
  return 0;
}

int uninstall_tunnel_service(const std::string& name) {
  const Scenario scenario = load_scenario(name);
  if (scenario.uninstall_exit != 0) {
    std::cerr << "wireguard: removing the tunnel service failed (scenario)\n";
    return scenario.uninstall_exit;
  }
  const std::string service = std::string(kWireGuardServicePrefix) + name;
  const auto existing = platform::query_service(service);
  if (!existing || !*existing) {
    std::cerr << "wireguard: the tunnel service does not exist\n";
    return 1;
  }
  remove_service(service);
  return 0;
}

int run_tunnel_service(const std::string& conf_path) {
  const std::string name = std::filesystem::path(conf_path).stem().string();
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  const char* service = std::getenv("TESSALINE_SERVICE_NAME");
  if (const Scenario scenario = load_scenario(name); scenario.mode == Mode::Live) {
    return live::run_live_tunnel(live_settings(name, scenario, live::TunnelFlavor::Standard), read_text(conf_path),
                                 [service] { return stop_requested(service); });
  }
  while (!stop_requested(service)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int show_dump(std::string_view service_prefix, const std::string& name) {
  const auto status = platform::query_service(std::string(service_prefix) + name);
  if (!status || !*status || !(*status)->running || (*status)->command_line.size() < 3) {
    std::cerr << "Unable to access interface: No such device\n";
    return 1;
  }
  const Scenario scenario = load_scenario(name);
  if (scenario.dump_exit != 0) return scenario.dump_exit;
  if (scenario.mode == Mode::Live) {
    const auto flavor =
        service_prefix == kAmneziaServicePrefix ? live::TunnelFlavor::Amnezia : live::TunnelFlavor::Standard;
    std::cout.flush();
    return live::show_live_dump(live_settings(name, scenario, flavor));
  }
  std::cout << format_dump(scenario, read_text((*status)->command_line[2]), unix_now());
  return 0;
}

}  // namespace tessaline::standins
