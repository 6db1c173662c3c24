#include "data_folder.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::tunneld {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// Every name the programs use in the folder, with its kind: an entry of another kind planted
// there before the folder was ours would keep the service from making its own.
const std::string kTunnelFiles = std::string(kTunnelsFolderName) + "/*" + std::string(kTunnelFileEnding);
const std::array<platform::KeptName, 5> kKeptNames = {{
    {kTunnelsFolderName, EntryKind::Folder},
    {kTunnelFiles, EntryKind::File},
    {kServiceLogName, EntryKind::File},
    {kLauncherLogName, EntryKind::File},
    {kRouteRecordName, EntryKind::File},
}};

std::mutex taken_mutex;
// The folder this process made its own; any other is not taken yet.
std::optional<fs::path> taken_folder;

}  // namespace

Result<fs::path> owned_data_folder() {
  const fs::path folder = platform::machine_data_dir();
  std::lock_guard lock(taken_mutex);
  if (taken_folder == folder) return folder;
  if (auto taken = platform::take_data_tree(folder, kKeptNames); !taken) {
    return fail("cannot make the data folder " + folder.string() + " ours: " + taken.error().message);
  }
  taken_folder = folder;
  return folder;
}

}  // namespace tessaline::tunneld
