/*
 * Finds the user's data, state and config folders by the XDG base directory rules: the variable
 * when it holds an absolute path, otherwise a fixed folder under HOME.
 */
#include "tessaline/platform/user_folders.hpp"

#include <cstdlib>

namespace tessaline::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // Relative values are ignored, so they fall back to HOME.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace tessaline::platform
