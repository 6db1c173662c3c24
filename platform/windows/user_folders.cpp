/*
 * Resolves per-user folders through the shell's known-folder lookup. Each public function passes
 * one folder id to known_folder, and the configuration folder is the same folder as roaming app
 * data.
 */
#include "tessaline/platform/user_folders.hpp"

#include <windows.h>
// after windows.h
#include <shlobj.h>

namespace tessaline::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::optional<std::filesystem::path> out;
  // The result is empty when the call fails or returns an empty path. The buffer is freed in every
  // case, and CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path) out = path;
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }
std::optional<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }
// Windows keeps configuration in the roaming application data folder.
std::optional<std::filesystem::path> user_config_dir() { return known_folder(FOLDERID_RoamingAppData); }

}  // namespace tessaline::platform
