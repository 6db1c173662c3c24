/*
 * Resolves the per-user application folder and turns each failure of the platform's file calls
 * into a Storage CommandError. app_data_dir creates the folder privately on every call, so callers
 * can write into it at once.
 */
#include "tessaline/desktop/store/app_folder.hpp"

#include "tessaline/platform/files.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::desktop::store {

std::expected<void, CommandError> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = platform::create_private_dirs(dir); !made) return std::unexpected(storage_error(made.error()));
  return {};
}

std::expected<std::filesystem::path, CommandError> app_data_dir() {
  auto roaming = platform::roaming_app_data_dir();
  // Any failure to resolve the roaming folder gives this one fixed text, and the tests expect it
  // from every store operation.
  if (!roaming) return std::unexpected(CommandError::storage("APPDATA not resolvable"));
  auto dir = *roaming / kAppFolderName;
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<void, CommandError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_file_atomically(path, bytes); !written) {
    return std::unexpected(storage_error(written.error()));
  }
  return {};
}

std::expected<std::string, CommandError> read_whole_file(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) return std::unexpected(storage_error(content.error()));
  return std::move(*content);
}

}  // namespace tessaline::desktop::store
