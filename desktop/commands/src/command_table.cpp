/*
 * Holds the fixed list of command names with their run mode and body, and looks a name up in it.
 * The dispatcher picks the path from the body's kind first. A hand-on body runs at dispatch, and a
 * WorkerThenHandOn one runs on a spawned task. Only a plain body is run inline or on a worker
 * according to its mode.
 */
#include "command_table.hpp"

#include <array>

#include "bodies.hpp"

namespace tessaline::desktop::commands {
namespace {

// Names must stay unique: lookup returns the first match, so a later duplicate would never run.
// The variant alternative is chosen by the pointer's signature, so a body taking a Responder
// becomes HandOnBody.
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
    CommandSpec{"current_session", Mode::Sync, current_session},
    CommandSpec{"load_persisted_session", Mode::Sync, load_persisted_session},
    CommandSpec{"sign_out", Mode::Sync, sign_out},
    CommandSpec{"last_email", Mode::Sync, last_email},
    CommandSpec{"login", Mode::Async, login},
    CommandSpec{"validate_session", Mode::Async, validate_session},
    CommandSpec{"list_devices", Mode::Async, list_devices},
    CommandSpec{"create_device", Mode::Async, create_device},
    CommandSpec{"tunnel_install_config", Mode::Async, tunnel_install_config},
    CommandSpec{"tunnel_disconnect", Mode::Async, tunnel_disconnect},
    CommandSpec{"tunnel_status", Mode::Async, tunnel_status},
    CommandSpec{"connect_to_region", Mode::Async, WorkerThenHandOn{connect_to_region}},
    CommandSpec{"probe_endpoints", Mode::Async, probe_endpoints},
    CommandSpec{"list_plans", Mode::Async, list_plans},
    CommandSpec{"subscribe", Mode::Async, subscribe},
    CommandSpec{"get_branding", Mode::Async, get_branding},
    CommandSpec{"list_notifications", Mode::Async, list_notifications},
    CommandSpec{"mark_notification_read", Mode::Async, mark_notification_read},
    CommandSpec{"mark_all_notifications_read", Mode::Async, mark_all_notifications_read},
    CommandSpec{"list_support_messages", Mode::Async, list_support_messages},
    CommandSpec{"send_support_message", Mode::Async, send_support_message},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// A linear scan over the thirty entries; an unknown name gives null, which the dispatcher reports
// as not handled.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace tessaline::desktop::commands
