#pragma once
// The sweep "cleanup-owned": stops and deletes the services that run this installation's tunnel
// programs on its own tunnel files, and no others. Its steps are reusable, so the tunnel service
// can remove its leftovers at start-up by the same ownership rules.

#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::tunneld::sweep {

// A service-name prefix and the programs whose services of that prefix are this installation's.
struct OwnedProgram {
  std::string service_prefix;
  std::vector<std::string> executables;  // every form a command line may name the program by
};

// In this order: the WireGuard tool's services, then the AmneziaWG launcher's. Every place the
// installation itself would run the program from counts, as built and resolved.
std::vector<OwnedProgram> owned_programs(const std::filesystem::path& install_dir);

// The tunnel configuration files of the folder, as (stem, full path); entries that cannot be
// read are reported and skipped, and the listing goes on. An error when the folder cannot be listed.
struct TunnelFile {
  std::string stem;
  std::filesystem::path path;
};
// The same, from the listing's entries: names that are not valid Unicode text are skipped.
std::vector<TunnelFile> select_tunnel_files(std::span<const platform::FolderEntry> entries,
                                            const std::function<void(const std::string&)>& entry_error);
Result<std::vector<TunnelFile>> tunnel_files(const std::filesystem::path& tunnels_dir,
                                             const std::function<void(const std::string&)>& entry_error);

enum class SweepOutcome { Missing, Removed, Refused, Failed };

// Opens the service, checks its command line and, when owned, stops it (without waiting) and
// deletes it. Problems are described through report (without the "[tunneld] " prefix).
SweepOutcome remove_owned_service(const platform::ServiceManager& manager, const std::string& service_name,
                                  const OwnedProgram& program, const std::filesystem::path& conf_path,
                                  const std::function<void(const std::string&)>& report);

// The "cleanup-owned" command: messages on err, exit code 0, or 1 after any failure.
int cleanup_owned(std::ostream& err);

}  // namespace tessaline::tunneld::sweep
