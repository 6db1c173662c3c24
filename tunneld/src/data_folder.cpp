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
const std::array<platform::KeptName, 6> kKeptNames = {{
    {kTunnelsFolderName, EntryKind::Folder},
    {kTunnelFiles, EntryKind::File},
    {kServiceLogName, EntryKind::File},
    {kServiceLogOlderName, EntryKind::File},
    {kLauncherLogName, EntryKind::File},
    {kRouteRecordName, EntryKind::File},
}};

std::mutex taken_mutex;
// The folder this process made its own, and what its take left; any other is not taken yet.
struct Taken {
  fs::path folder;
  platform::TakenTree tree;
};
std::optional<Taken> taken;

Result<void> take_locked(const fs::path& folder) {
  auto tree = platform::take_data_tree(folder, kKeptNames);
  if (!tree) {
    taken.reset();
    return fail("cannot make the data folder " + folder.string() + " ours: " + tree.error().message);
  }
  taken = Taken{folder, std::move(*tree)};
  return {};
}

}  // namespace

Result<platform::TakenTree> take_data_folder() {
  std::lock_guard lock(taken_mutex);
  if (auto done = take_locked(platform::machine_data_dir()); !done) return std::unexpected(done.error());
  return taken->tree;
}

Result<fs::path> owned_data_folder(std::string_view entry) {
  const fs::path folder = platform::machine_data_dir();
  std::lock_guard lock(taken_mutex);
  if (!taken || taken->folder != folder || taken->tree.in_the_way(entry)) {
    if (auto done = take_locked(folder); !done) return std::unexpected(done.error());
  }
  if (const auto* left = taken->tree.in_the_way(entry)) return fail(left_entry_text(*left));
  return folder;
}

std::string left_entry_text(const platform::LeftEntry& entry) {
  return "data folder entry left as it was: " + entry.text;
}

}  // namespace tessaline::tunneld
