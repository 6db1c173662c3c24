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

void remove_service(const std::string& service) {
  (void)platform::stop_service(service);
  wait_until_stopped(service);
  (void)platform::delete_service(service);
}

}  // namespace

int install_tunnel_service(const std::string& self_path, const std::string& conf_path) {
  const std::string name = std::filesystem::path(conf_path).stem().string();
  const Scenario scenario = load_scenario(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.install_delay_ms));
  if (scenario.install_exit != 0) {
    std::cerr << "wireguard: installing the tunnel service failed (scenario)\n";
    return scenario.install_exit;
  }
  if (!std::filesystem::exists(conf_path)) {
    std::cerr << "wireguard: cannot read " << conf_path << "\n";
    return 1;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.uninstall_delay_ms));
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
  if (load_scenario(name).mode == Mode::Live) {
    std::cerr << "wireguard: live mode is not available in this build\n";
    return 1;
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  const char* service = std::getenv("TESSALINE_SERVICE_NAME");
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A removed registration (a test's folder deleted) ends the process, so none is left behind.
    if (service) {
      const auto status = platform::query_service(service);
      if (status && !*status) break;
    }
  }
  return 0;
}

int show_dump(std::string_view service_prefix, const std::string& name) {
  const auto status = platform::query_service(std::string(service_prefix) + name);
  if (!status || !*status || !(*status)->running || (*status)->command_line.size() < 3) {
    std::cerr << "Unable to access interface: No such device\n";
    return 1;
  }
  const Scenario scenario = load_scenario(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.dump_delay_ms));
  if (scenario.dump_exit != 0) return scenario.dump_exit;
  std::ifstream in((*status)->command_line[2], std::ios::binary);
  std::ostringstream conf;
  conf << in.rdbuf();
  std::cout << format_dump(scenario, conf.str(), unix_now());
  return 0;
}

}  // namespace tessaline::standins
