#include "command_table.hpp"

#include <array>

#include "bodies.hpp"

namespace tessaline::desktop::commands {
namespace {

// The panel commands (sign-in, devices, servers, region connect, probing, plans, branding,
// notifications, support) join this table when their bodies exist; until then their names are
// unknown commands.
constexpr std::array kCommands{
    CommandSpec{"app_version", Mode::Sync, app_version},
    CommandSpec{"panel_base_url", Mode::Sync, panel_base_url},
    CommandSpec{"toggle_window", Mode::Sync, toggle_window},
    CommandSpec{"secure_get", Mode::Sync, secure_get},
    CommandSpec{"secure_set", Mode::Sync, secure_set},
    CommandSpec{"secure_remove", Mode::Sync, secure_remove},
    CommandSpec{"install_id", Mode::Sync, install_id},
    CommandSpec{"autostart_enabled", Mode::Sync, autostart_enabled},
    CommandSpec{"set_autostart", Mode::Sync, set_autostart},
    CommandSpec{"tunnel_install_config", Mode::Async, tunnel_install_config},
    CommandSpec{"tunnel_disconnect", Mode::Async, tunnel_disconnect},
    CommandSpec{"tunnel_status", Mode::Async, tunnel_status},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace tessaline::desktop::commands
