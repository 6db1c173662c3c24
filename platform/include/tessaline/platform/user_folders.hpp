#pragma once
// The current user's folders. On Windows the known folders; on Linux the XDG base folders:
// roaming application data = $XDG_DATA_HOME (~/.local/share), local application data =
// $XDG_STATE_HOME (~/.local/state), configuration = $XDG_CONFIG_HOME (~/.config).
// A relative XDG value is ignored, as the XDG rules ask. Nothing is created here.

#include <filesystem>
#include <optional>

namespace tessaline::platform {

// Empty when the folder cannot be resolved (no usable variable and no absolute HOME).
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> user_config_dir();

}  // namespace tessaline::platform
