#pragma once
// The service manager: named services, each a registered command line that runs as a detached
// process. On Linux this is our own small manager whose records live in a state folder
// (TESSALINE_SERVICES_DIR, else "Tessaline-services" under ProgramData or /var/lib).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

struct ServiceSpec {
  std::string name;
  std::string display_name;
  std::vector<std::string> command_line;  // program path first, then its arguments
};

struct ServiceStatus {
  std::string display_name;
  std::vector<std::string> command_line;
  bool running = false;
};

// Registers a service; fails when one of that name exists.
Result<void> create_service(const ServiceSpec& spec);
// Starts a registered service that is not running.
Result<void> start_service(std::string_view name);
// Sends the stop control; a service that is not running is left as it is.
Result<void> stop_service(std::string_view name);
// Removes the registration; a running process is not waited for.
Result<void> delete_service(std::string_view name);
// The service's registration and whether it runs, or none when it does not exist.
Result<std::optional<ServiceStatus>> query_service(std::string_view name);
// The names of all registered services, sorted.
Result<std::vector<std::string>> list_services();

}  // namespace tessaline::platform
