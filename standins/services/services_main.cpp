// tessaline-services: the service-manager stand-in's records for scripts and tests.
//   list            one line per service: name, state, command line (tab-separated)
//   show <name>     the service's settings, one "key: value" line each
//   stop <name>     sends the stop control
//   delete <name>   deletes the service (a running one is marked and goes when it ends)
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/platform/service_manager.hpp"

namespace {

using namespace tessaline::platform;

// Every service is opened with all four rights, whatever the command needs.
constexpr AccessMask kAll = kServiceQueryConfig | kServiceQueryStatus | kServiceStop | kServiceDelete;

std::string_view state_word(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start-pending";
    case ServiceState::StopPending:
      return "stop-pending";
    case ServiceState::Running:
      return "running";
  }
  // Reached only for a value outside the four named states.
  return "unknown";
}

std::string_view kind_word(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::NotFound:
      return "not found";
    case ServiceErrorKind::AccessDenied:
      return "access denied";
    case ServiceErrorKind::Exists:
      return "exists";
    case ServiceErrorKind::MarkedForDeletion:
      return "marked for deletion";
    case ServiceErrorKind::Other:
      return "failed";
  }
  return "failed";
}

int report(std::string_view what, const ServiceError& error) {
  std::cerr << "tessaline-services: " << what << ": " << kind_word(error.kind) << " (" << error.message << ")\n";
  // Exit code 3 tells a missing service apart from every other failure (1) and from misuse (2).
  return error.kind == ServiceErrorKind::NotFound ? 3 : 1;
}

int usage() {
  std::cerr << "Usage: tessaline-services list | show <name> | stop <name> | delete <name>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  // The manager is opened before the arguments are checked, so a failure to open it is reported
  // even for a wrong command.
  auto manager = ServiceManager::open(kManagerConnect | kManagerEnumerate);
  if (!manager) return report("open the service manager", manager.error());

  // list takes no further argument; a service that fails to open for any reason is left out, and a
  // failed state or config query prints "unknown" or an empty command line instead of ending the
  // run.
  if (args[0] == "list" && args.size() == 1) {
    const auto names = manager->list_services();
    if (!names) return report("list", names.error());
    for (const auto& name : *names) {
      auto service = manager->open_service(name, kAll);
      if (!service) continue;  // gone meanwhile
      const auto state = service->query_state();
      const auto config = service->query_config();
      std::cout << name << '\t' << (state ? state_word(*state) : "unknown") << '\t'
                << (config ? config->command_line : "") << '\n';
    }
    return 0;
  }
  // Every other command takes exactly one name, and the service is opened before the command word
  // is checked, so an unknown command on a missing service gives 3, not usage.
  if (args.size() != 2) return usage();
  auto service = manager->open_service(args[1], kAll);
  if (!service) return report(args[1], service.error());
  if (args[0] == "show") {
    const auto state = service->query_state();
    const auto config = service->query_config();
    // Both queries run first; a state failure is reported before a config failure.
    if (!state) return report(args[1], state.error());
    if (!config) return report(args[1], config.error());
    std::cout << "name: " << service->name() << "\ndisplay_name: " << config->display_name
              << "\ncommand_line: " << config->command_line << "\nstate: " << state_word(*state) << '\n';
    return 0;
  }
  if (args[0] == "stop") {
    if (auto stopped = service->stop(); !stopped) return report(args[1], stopped.error());
    return 0;
  }
  if (args[0] == "delete") {
    if (auto removed = service->remove(); !removed) return report(args[1], removed.error());
    return 0;
  }
  return usage();
}
