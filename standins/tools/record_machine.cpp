/*
 * Keeps a Machine's state in plain text files in one folder, so the separate tool processes of one
 * test share routes, adapter DNS servers, firewall and NRPT rules and adapter check counts.
 * RecordMachine takes an exclusive flock on a lock file when constructed and drops it by closing
 * the descriptor in its destructor, so one process's read-modify-write is not interleaved with
 * another's. Each getter reads its file afresh and each setter rewrites it whole through a
 * temporary file and a rename. The free read_* functions parse the same files for tests, skipping
 * lines with the wrong field count.
 */
#include "record_machine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::standins {
namespace {

namespace fs = std::filesystem;

// A trailing CR is stripped so CR LF files parse too, empty lines are dropped, and a missing file
// yields an empty list.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Whole-file replace, so a reader never sees half a table.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  // The temporary sits beside the target, so the rename replaces it in one step; rename's error is
  // dropped, leaving the previous file in place if it fails.
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

// Empty parts are kept: "a,,b" gives {"a", "", "b"} and "" gives {""}, which is why readers test
// for an empty field before splitting servers.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Splits on whitespace, so runs of blanks count as one separator.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// True when either of the two tunnel service names for this adapter name is running; a manager or
// service that cannot be opened counts as not running.
bool tunnel_service_runs(std::string_view name) {
  auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) return false;
  for (const auto& service : {wireguard_service_name(name), amnezia_service_name(name)}) {
    auto handle = manager->open_service(service, platform::kServiceQueryStatus);
    if (!handle) continue;
    const auto state = handle->query_state();
    if (state && *state == platform::ServiceState::Running) return true;
  }
  return false;
}

class RecordMachine final : public Machine {
 public:
  RecordMachine(fs::path dir, ToolScenario scenario) : dir_(std::move(dir)), scenario_(scenario) {
    std::error_code ec;
    // Creating the folder first lets the lock file open on a fresh folder; flock then waits until
    // any other holder closes its descriptor.
    fs::create_directories(dir_, ec);
    lock_fd_ = ::open((dir_ / "tools.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
  }
  ~RecordMachine() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::vector<Route> routes() override { return read_routes(dir_); }
  void set_routes(const std::vector<Route>& routes) override { write_routes(dir_, routes); }

  bool check_adapter(std::string_view name) override {
    // Counted before the switch, so every mode records the check in adapter_checks, not only
    // AfterChecks.
    const int checks = count_check(name);
    switch (scenario_.adapter) {
      case AdapterMode::Present:
        return true;
      case AdapterMode::Absent:
        return false;
      case AdapterMode::AfterChecks:
        // With adapter_after 2 the first check counts 1 and fails, the second counts 2 and
        // succeeds.
        return checks >= scenario_.adapter_after;
      case AdapterMode::WhileServiceRuns:
        return tunnel_service_runs(name);
    }
    return false;
  }

  // An adapter's DNS servers end with the adapter: those of a tunnel whose service no longer runs
  // are gone, and the next change leaves them out of the file (and of the live resolver file).
  std::vector<AdapterDns> adapter_dns() override {
    auto entries = read_adapter_dns(dir_);
    // Only this mode drops entries; the file keeps them until the next set_adapter_dns writes the
    // filtered list.
    if (scenario_.adapter == AdapterMode::WhileServiceRuns) {
      std::erase_if(entries, [](const AdapterDns& entry) { return !tunnel_service_runs(entry.adapter); });
    }
    return entries;
  }
  void set_adapter_dns(const std::vector<AdapterDns>& entries) override {
    std::vector<std::string> lines;
    // Tab-separated fields with comma-joined servers; an empty server list writes an empty third
    // field, read back as no servers.
    for (const auto& e : entries) lines.push_back(e.adapter + "\t" + e.family + "\t" + join(e.servers, ","));
    write_lines(dir_ / "adapter_dns", lines);
  }

  // These come from the scenario, not from a file, so no tool call can change them.
  std::vector<std::string> machine_dns_servers() override { return scenario_.machine_dns; }

  std::vector<FirewallRule> firewall_rules() override { return read_firewall_rules(dir_); }
  void set_firewall_rules(const std::vector<FirewallRule>& rules) override {
    std::vector<std::string> lines;
    for (const auto& r : rules) {
      // All eight fields are written, protocol and port included, even when empty.
      lines.push_back(join({r.name, r.dir, r.action, r.enable, r.profile, r.remoteip, r.protocol, r.remoteport}, "\t"));
    }
    write_lines(dir_ / "firewall", lines);
  }

  std::vector<NrptRule> nrpt_rules() override { return read_nrpt_rules(dir_); }
  void set_nrpt_rules(const std::vector<NrptRule>& rules) override {
    std::vector<std::string> lines;
    for (const auto& r : rules) lines.push_back(join({r.name_space, r.servers, r.comment}, "\t"));
    write_lines(dir_ / "nrpt", lines);
  }

 private:
  // Returns the number of checks of this adapter, this one included.
  int count_check(std::string_view name) {
    // Each line naming the adapter has its stored number raised by one; "de-1 3" becomes "de-1 4"
    // and 4 is returned, while an unknown adapter gets "name 1" appended and 1 returned.
    std::vector<std::string> lines = read_lines(dir_ / "adapter_checks");
    int count = 1;
    bool found = false;
    for (auto& line : lines) {
      const auto parts = fields(line);
      if (parts.size() != 2 || parts[0] != name) continue;
      // If the number does not parse, count keeps its earlier value before the increment.
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), count);
      ++count;
      line = std::string(name) + " " + std::to_string(count);
      found = true;
    }
    if (!found) lines.push_back(std::string(name) + " 1");
    write_lines(dir_ / "adapter_checks", lines);
    return count;
  }

  fs::path dir_;
  ToolScenario scenario_;
  int lock_fd_ = -1;
};

}  // namespace

// The returned machine holds the folder lock until it is destroyed.
std::unique_ptr<Machine> open_record_machine(const fs::path& dir, const ToolScenario& scenario) {
  return std::make_unique<RecordMachine>(dir, scenario);
}

std::vector<Route> read_routes(const fs::path& dir) {
  std::vector<Route> routes;
  for (const auto& line : read_lines(dir / "routes")) {
    const auto parts = fields(line);
    // Lines without exactly five fields are skipped; a metric that does not parse stays 0.
    if (parts.size() != 5) continue;
    Route route{parts[0], parts[1], parts[2], parts[3], 0};
    std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), route.metric);
    routes.push_back(route);
  }
  return routes;
}

void write_routes(const fs::path& dir, const std::vector<Route>& routes) {
  std::error_code ec;
  // Tests may seed routes before any machine has created the folder.
  fs::create_directories(dir, ec);
  std::vector<std::string> lines;
  for (const auto& r : routes) {
    lines.push_back(r.destination + " " + r.mask + " " + r.gateway + " " + r.interface_address + " " +
                    std::to_string(r.metric));
  }
  write_lines(dir / "routes", lines);
}

std::vector<AdapterDns> read_adapter_dns(const fs::path& dir) {
  std::vector<AdapterDns> entries;
  for (const auto& line : read_lines(dir / "adapter_dns")) {
    const auto parts = split(line, '\t');
    if (parts.size() != 3) continue;
    // An empty servers field gives no servers instead of one empty string.
    entries.push_back({parts[0], parts[1], parts[2].empty() ? std::vector<std::string>{} : split(parts[2], ',')});
  }
  return entries;
}

std::vector<FirewallRule> read_firewall_rules(const fs::path& dir) {
  std::vector<FirewallRule> rules;
  for (const auto& line : read_lines(dir / "firewall")) {
    const auto p = split(line, '\t');
    // Six-field lines read with empty protocol and port; lines of any other length are skipped.
    if (p.size() == 6) rules.push_back({p[0], p[1], p[2], p[3], p[4], p[5], {}, {}});
    if (p.size() == 8) rules.push_back({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]});
  }
  return rules;
}

std::vector<NrptRule> read_nrpt_rules(const fs::path& dir) {
  std::vector<NrptRule> rules;
  for (const auto& line : read_lines(dir / "nrpt")) {
    const auto p = split(line, '\t');
    // Only three-field lines count; others are skipped.
    if (p.size() == 3) rules.push_back({p[0], p[1], p[2]});
  }
  return rules;
}

}  // namespace tessaline::standins
