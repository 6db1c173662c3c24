#include "routes/route_record.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "data_folder.hpp"
#include "log/log.hpp"
#include "net/address_text.hpp"
#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/found_file.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/path_text.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::tunneld::routes {
namespace {

namespace fs = std::filesystem;

// The longest line the service writes: "255.255.255.255 255.255.255.255\n".
constexpr std::size_t kLongestLine = 32;
constexpr std::size_t kMaxRecordBytes = kMaxRecordedRoutes * kLongestLine;

std::mutex record_mutex;

// The record as found at start, before the reset; none noted for any other folder.
struct FoundAtStart {
  fs::path path;
  std::optional<platform::FoundFile> file;
  std::string unreadable;
};
std::optional<FoundAtStart> found_at_start;

// The record whose origin was checked, and whether it may be read.
struct Checked {
  fs::path path;
  bool trusted = false;
};
std::optional<Checked> checked;

std::string path_text(const fs::path& path) { return platform::path_utf8(path).value_or("(not Unicode)"); }

// Why the file now at the record's name is not one the service wrote; empty when it is.
std::string why_not_ours(const fs::path& path, const platform::FoundFile& now) {
  if (!found_at_start || found_at_start->path != path) return "not seen before the folder was made the service's";
  if (!found_at_start->unreadable.empty()) return "could not be examined at start: " + found_at_start->unreadable;
  if (!found_at_start->file) return "made after the service started";
  if (!found_at_start->file->foreign.empty()) return found_at_start->file->foreign;
  if (found_at_start->file->identity != now.identity) return "replaced since the service started";
  return {};
}

// Once per folder, with the folder ours: a record someone else wrote, or put in place of ours, is
// moved aside and never read; one of ours from an earlier run is taken over.
bool check_origin(const fs::path& path) {
  if (checked && checked->path == path) return checked->trusted;
  checked = Checked{path, true};
  const auto found = platform::find_file(path);
  if (found && !*found) {
    // The start's reset took it away (a second name, an entry of another kind): nothing to replay.
    if (found_at_start && found_at_start->path == path && found_at_start->file) {
      logging::log_event(logging::Level::Warn, logging::kWgTarget, "host route record found at start is gone; not replayed",
                         {logging::text("path", path_text(path)), logging::text("found", found_at_start->file->foreign)});
    }
    return true;
  }
  const std::string why = found ? why_not_ours(path, **found) : platform::error_code_text(found.error());
  if (why.empty()) {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "host route record of an earlier run taken over",
                       {logging::text("path", path_text(path))});
    return true;
  }
  const auto aside = platform::move_aside_beside(path);
  if (!aside) {
    // Not read, and replaced by the next write of ours.
    logging::log_event(logging::Level::Warn, logging::kWgTarget,
                       "host route record not written by the service cannot be moved aside; not replayed",
                       {logging::text("path", path_text(path)), logging::text("reason", why),
                        logging::text("error", platform::error_code_text(aside.error()))});
    checked->trusted = false;
    return false;
  }
  logging::log_event(logging::Level::Warn, logging::kWgTarget,
                     "host route record not written by the service; moved aside, not replayed",
                     {logging::text("path", path_text(path)), logging::text("moved_to", path_text(*aside)),
                      logging::text("reason", why)});
  return true;
}

// The routes read, and whether the record held more than was read.
struct Parsed {
  std::vector<HostRoute> routes;
  bool cut = false;
};

// One line per route: the destination and the gateway. A line cut off by the read's limit is not
// read.
Parsed parse_record(std::string_view text, bool file_has_more) {
  Parsed parsed{{}, file_has_more};
  if (file_has_more) {
    const auto last = text.rfind('\n');
    text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
  }
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string destination, gateway;
    if (!(words >> destination >> gateway)) continue;
    const auto d = net::parse_dotted_ipv4(destination);
    const auto g = net::parse_dotted_ipv4(gateway);
    // The service never records a route twice.
    if (!d || !g || std::ranges::find(parsed.routes, HostRoute{*d, *g}) != parsed.routes.end()) continue;
    if (parsed.routes.size() == kMaxRecordedRoutes) {
      parsed.cut = true;
      break;
    }
    parsed.routes.push_back(HostRoute{*d, *g});
  }
  return parsed;
}

Result<void> write_unlocked(const std::vector<HostRoute>& routes) {
  std::string text;
  for (const auto& route : routes) text += route.destination.to_string() + " " + route.gateway.to_string() + "\n";
  const auto data = owned_data_folder(kRouteRecordName);
  if (!data) return fail("host route record: " + data.error().message);
  if (auto made = platform::make_protected_dir(*data); !made) {
    return fail("host route record: " + platform::error_code_text(made.error()));
  }
  // Named: a file held open by whoever made it before the folder was ours cannot be replaced.
  if (auto written = platform::write_protected_file(route_record_path(), text); !written) {
    return fail("host route record: " + route_record_path().string() + ": " + platform::error_code_text(written.error()));
  }
  checked = Checked{route_record_path(), true};
  return {};
}

// A record in a folder that is not the service's may name routes that are not ours: none is read there.
std::vector<HostRoute> read_unlocked() {
  if (!owned_data_folder(kRouteRecordName)) return {};
  const fs::path path = route_record_path();
  if (!check_origin(path)) return {};
  const auto start = platform::read_plain_file_start(path, kMaxRecordBytes);
  if (!start) return {};
  auto [routes, cut] = parse_record(start->bytes, start->more);
  if (cut) {
    // No service writes this much: the rest is not ours to act on, and is not kept.
    logging::log_event(logging::Level::Warn, logging::kWgTarget,
                       "host route record longer than the service writes; the rest is not read",
                       {logging::text("path", path_text(path)),
                        logging::display("routes_read", std::to_string(routes.size()))});
    if (auto written = write_unlocked(routes); !written) {
      logging::log_event(logging::Level::Warn, logging::kWgTarget, "host route record not updated",
                         {logging::text("error", written.error().message)});
    }
  }
  return routes;
}

}  // namespace

fs::path route_record_path() { return platform::machine_data_dir() / kRouteRecordName; }

void note_route_record_before_reset() {
  std::lock_guard lock(record_mutex);
  const fs::path path = route_record_path();
  const auto found = platform::find_file(path);
  found_at_start = FoundAtStart{path, found ? *found : std::nullopt,
                                found ? std::string() : platform::error_code_text(found.error())};
  checked.reset();
}

std::vector<HostRoute> read_route_record() {
  std::lock_guard lock(record_mutex);
  return read_unlocked();
}

Result<void> remember_route(const HostRoute& route) {
  std::lock_guard lock(record_mutex);
  auto routes = read_unlocked();
  if (std::ranges::find(routes, route) != routes.end()) return {};
  if (routes.size() >= kMaxRecordedRoutes) return fail("host route record: full");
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

void remove_record_temporaries() {
  // Under the record's lock: no write of ours is under way meanwhile.
  std::lock_guard lock(record_mutex);
  const auto data = owned_data_folder(kRouteRecordName);
  if (!data) return;
  const fs::path prefix = std::string(kRouteRecordName) + std::string(platform::kTemporaryInfix);
  std::error_code error;
  for (fs::directory_iterator entry(*data, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path& path = entry->path();
    if (!path.filename().native().starts_with(prefix.native())) continue;
    std::error_code ignored;
    if (!fs::is_regular_file(entry->symlink_status(ignored))) continue;
    std::error_code removed;
    fs::remove(path, removed);
    if (removed) {
      logging::log_event(logging::Level::Warn, logging::kWgTarget, "leftover temporary file not removed",
                         {logging::text("path", path_text(path)), logging::text("error", removed.message())});
    } else {
      logging::log_event(logging::Level::Info, logging::kWgTarget, "removed leftover temporary file",
                         {logging::text("path", path_text(path))});
    }
  }
}

}  // namespace tessaline::tunneld::routes
