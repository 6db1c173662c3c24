#include "routes/route_record.hpp"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "data_folder.hpp"
#include "net/address_text.hpp"
#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::tunneld::routes {
namespace {

std::mutex record_mutex;

// One line per route: the destination and the gateway.
std::vector<HostRoute> parse_record(const std::string& text) {
  std::vector<HostRoute> routes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string destination, gateway;
    if (!(words >> destination >> gateway)) continue;
    const auto d = net::parse_dotted_ipv4(destination);
    const auto g = net::parse_dotted_ipv4(gateway);
    if (d && g) routes.push_back(HostRoute{*d, *g});
  }
  return routes;
}

// A record in a folder that is not the service's may name routes that are not ours: none is read there.
std::vector<HostRoute> read_unlocked() {
  if (!owned_data_folder(kRouteRecordName)) return {};
  const auto text = platform::read_plain_file(route_record_path());
  return text ? parse_record(*text) : std::vector<HostRoute>{};
}

Result<void> write_unlocked(const std::vector<HostRoute>& routes) {
  std::string text;
  for (const auto& route : routes) text += route.destination.to_string() + " " + route.gateway.to_string() + "\n";
  const auto data = owned_data_folder(kRouteRecordName);
  if (!data) return fail("host route record: " + data.error().message);
  if (auto made = platform::make_protected_dir(*data); !made) {
    return fail("host route record: " + platform::error_code_text(made.error()));
  }
  if (auto written = platform::write_protected_file(route_record_path(), text); !written) {
    return fail("host route record: " + platform::error_code_text(written.error()));
  }
  return {};
}

}  // namespace

std::filesystem::path route_record_path() { return platform::machine_data_dir() / kRouteRecordName; }

std::vector<HostRoute> read_route_record() {
  std::lock_guard lock(record_mutex);
  return read_unlocked();
}

Result<void> remember_route(const HostRoute& route) {
  std::lock_guard lock(record_mutex);
  auto routes = read_unlocked();
  if (std::ranges::find(routes, route) != routes.end()) return {};
  routes.push_back(route);
  return write_unlocked(routes);
}

Result<void> forget_route(const HostRoute& route) {
  std::lock_guard lock(record_mutex);
  auto routes = read_unlocked();
  const auto erased = std::erase(routes, route);
  if (erased == 0) return {};
  return write_unlocked(routes);
}

}  // namespace tessaline::tunneld::routes
