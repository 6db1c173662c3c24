/*
 * Decides which services are this installation's and removes them. owned_programs gives, for each
 * service prefix, every text form of the program. tunnel_files picks the tunnel configurations out
 * of the tunnels folder. remove_owned_service checks one service's command line against those
 * forms before stopping and deleting it. cleanup_owned joins these steps for the command: for each
 * tunnel file and each program, it tries the service named by the prefix plus the stem. Problems
 * reach the caller only through callbacks, so the same steps can write to a stream or to a log.
 */
#include "sweep/cleanup.hpp"

#include <system_error>

#include "sweep/ownership.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/path_text.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::sweep {

namespace fs = std::filesystem;
using platform::ServiceErrorKind;

namespace {

// The candidates as built, and the resolved form of those that exist inside the installation.
std::vector<std::string> accepted_forms(const fs::path& install_dir, const std::vector<fs::path>& candidates) {
  std::vector<std::string> forms;
  // Each candidate keeps its built text. When the lookup inside the installation succeeds with a
  // path whose text differs, that text is added too, so a command line naming either form matches.
  for (const auto& candidate : candidates) {
    forms.push_back(candidate.string());
    const fs::path one[] = {candidate};
    if (const auto resolved = wg::first_candidate_inside(install_dir, one); resolved && *resolved) {
      if ((*resolved)->string() != candidate.string()) forms.push_back((*resolved)->string());
    }
  }
  return forms;
}

}  // namespace

std::vector<OwnedProgram> owned_programs(const fs::path& install_dir) {
  // Only the first vendor candidate lies inside the installation; the one two folders up never counts.
  const fs::path wireguard = wg::vendor_tool_candidates(install_dir, "wireguard", platform::executable_name("wireguard"))
                                 .front();
  const std::string launcher = platform::executable_name("tessaline-awg-tunnel");
  // The AmneziaWG launcher is accepted both at the top of the installation and under vendor/awg.
  return {
      {std::string(kWireGuardServicePrefix), accepted_forms(install_dir, {wireguard})},
      {std::string(kAmneziaServicePrefix),
       accepted_forms(install_dir, {install_dir / launcher, install_dir / "vendor" / "awg" / launcher})},
  };
}

std::vector<TunnelFile> select_tunnel_files(std::span<const platform::FolderEntry> entries,
                                            const std::function<void(const std::string&)>& entry_error) {
  std::vector<TunnelFile> files;
  for (const auto& entry : entries) {
    // An unreadable entry is reported and skipped, so the rest of the folder is still examined.
    if (entry.error) {
      entry_error(platform::error_code_text(entry.error));
      continue;
    }
    // A name that is not valid Unicode text is no tunnel's: skipped, never converted lossily.
    const auto name = platform::path_utf8(entry.path.filename());
    if (!name) continue;
    // Only names that pass tunnel_stem_of go on, and the stem becomes part of the service names
    // that are tried.
    const auto stem = tunnel_stem_of(*name);
    if (!stem) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(entry.path, type_ec)) continue;  // follows links; a failure counts as not a file
    files.push_back({*stem, entry.path});
  }
  return files;
}

Result<std::vector<TunnelFile>> tunnel_files(const fs::path& tunnels_dir,
                                             const std::function<void(const std::string&)>& entry_error) {
  const auto entries = platform::list_folder(tunnels_dir);
  if (!entries) return fail(platform::error_code_text(entries.error()));
  return select_tunnel_files(*entries, entry_error);
}

SweepOutcome remove_owned_service(const platform::ServiceManager& manager, const std::string& service_name,
                                  const OwnedProgram& program, const fs::path& conf_path,
                                  const std::function<void(const std::string&)>& report) {
  constexpr platform::AccessMask kRights = platform::kServiceQueryConfig | platform::kServiceQueryStatus |
                                           platform::kServiceStop | platform::kServiceDelete;
  auto service = manager.open_service(service_name, kRights);
  if (!service) {
    // A missing service is the usual case, since both prefixes are tried for every tunnel file; it
    // is silent and yields Missing.
    if (service.error().kind == ServiceErrorKind::NotFound) return SweepOutcome::Missing;
    // Without the rights to open it nothing can be removed: that is a failure, not an absence.
    report("cannot open " + service_name + ": " + service.error().message);
    return SweepOutcome::Failed;
  }
  const auto config = service->query_config();
  if (!config) {
    report("cannot inspect " + service_name + ": " + config.error().message);
    return SweepOutcome::Failed;
  }
  bool owned = false;
  // The service counts as owned when any one accepted form of the program, together with this
  // tunnel file, matches its configured command line.
  for (const auto& executable : program.executables) {
    owned = owned || service_is_owned(config->command_line, executable, conf_path.string());
  }
  if (!owned) {
    report("refusing to remove non-owned service " + service_name);
    return SweepOutcome::Refused;
  }
  (void)service->stop();  // a service that is not running is deleted all the same
  // Only a failed delete is a failure here; the result of the stop is not consulted.
  if (const auto removed = service->remove(); !removed) {
    report("cannot delete " + service_name + ": " + removed.error().message);
    return SweepOutcome::Failed;
  }
  return SweepOutcome::Removed;
}

int cleanup_owned(std::ostream& err) {
  const auto say = [&err](const std::string& line) { err << "[tunneld] " << line << '\n' << std::flush; };
  const auto install_dir = wg::installation_dir();
  if (!install_dir) {
    say("cannot determine installation directory");
    return 1;
  }
  const auto programs = owned_programs(*install_dir);
  const fs::path tunnels = wg::tunnels_dir();
  std::error_code ec;
  // A tunnels folder that is absent, or whose existence cannot be checked, leaves nothing to
  // sweep, and the command exits with 0.
  if (!fs::exists(tunnels, ec) || ec) return 0;

  bool failed = false;
  // Unreadable entries do not stop the sweep, but they still make the exit code 1.
  const auto files = tunnel_files(tunnels, [&](const std::string& error) {
    say("cannot read tunnel entry: " + error);
    failed = true;
  });
  if (!files) {
    say("cannot enumerate tunnel configurations: " + files.error().message);
    return 1;
  }
  auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) {
    say("cannot connect to Service Control Manager: " + manager.error().message);
    return 1;
  }
  for (const auto& file : *files) {
    for (const auto& program : programs) {
      // For a stem wg0, the names tried are the WireGuard prefix plus wg0 and then the AmneziaWG
      // prefix plus wg0.
      const auto outcome = remove_owned_service(*manager, program.service_prefix + file.stem, program, file.path, say);
      // Missing and Refused are not failures; only a Failed outcome for any service turns the exit
      // code into 1.
      failed = failed || outcome == SweepOutcome::Failed;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace tessaline::tunneld::sweep
