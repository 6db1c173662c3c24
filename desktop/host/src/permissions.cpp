/*
 * Holds the plug-in command lists and decides each plug-in call. Two sorted constant tables, the
 * granted commands and the known but refused ones, are merged during static initialisation into
 * one sorted table of known commands. check_permission answers "not found" for a command outside
 * that table, then "not allowed by ACL" unless the window is "main" and the command is granted.
 * The opener scope is a short list of URL patterns that matches_opener_scope compares only as
 * prefixes.
 */
#include "permissions.hpp"

#include <algorithm>
#include <array>

namespace tessaline::desktop::host {
namespace {

// Granted to "main": the framework's default sets, the five title-bar window commands, and the
// default sets of autostart, notification, opener and shell. Nothing of store or global-shortcut.
constexpr std::array<std::string_view, 119> kAllowed = {
    "plugin:app|bundle_type",
    "plugin:app|host_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|maximize",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|unmaximize",
};

// Defined by the framework and its plug-ins but not granted.
constexpr std::array<std::string_view, 90> kNotGranted = {
    "plugin:app|app_hide",
    "plugin:app|app_show",
    "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers",
    "plugin:app|remove_data_store",
    "plugin:app|set_app_theme",
    "plugin:app|set_dock_visibility",
    "plugin:global-shortcut|is_registered",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|register_all",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    "plugin:opener|open_path",
    "plugin:shell|execute",
    "plugin:shell|kill",
    "plugin:shell|spawn",
    "plugin:shell|stdin_write",
    "plugin:store|clear",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|get",
    "plugin:store|get_store",
    "plugin:store|has",
    "plugin:store|keys",
    "plugin:store|length",
    "plugin:store|load",
    "plugin:store|reload",
    "plugin:store|reset",
    "plugin:store|save",
    "plugin:store|set",
    "plugin:store|values",
    "plugin:webview|clear_all_browsing_data",
    "plugin:webview|create_webview",
    "plugin:webview|create_webview_window",
    "plugin:webview|print",
    "plugin:webview|reparent",
    "plugin:webview|set_webview_auto_resize",
    "plugin:webview|set_webview_background_color",
    "plugin:webview|set_webview_focus",
    "plugin:webview|set_webview_position",
    "plugin:webview|set_webview_size",
    "plugin:webview|set_webview_zoom",
    "plugin:webview|webview_close",
    "plugin:webview|webview_hide",
    "plugin:webview|webview_show",
    "plugin:window|center",
    "plugin:window|close",
    "plugin:window|create",
    "plugin:window|destroy",
    "plugin:window|request_user_attention",
    "plugin:window|set_always_on_bottom",
    "plugin:window|set_always_on_top",
    "plugin:window|set_background_color",
    "plugin:window|set_badge_count",
    "plugin:window|set_badge_label",
    "plugin:window|set_closable",
    "plugin:window|set_content_protected",
    "plugin:window|set_cursor_grab",
    "plugin:window|set_cursor_icon",
    "plugin:window|set_cursor_position",
    "plugin:window|set_cursor_visible",
    "plugin:window|set_decorations",
    "plugin:window|set_effects",
    "plugin:window|set_enabled",
    "plugin:window|set_focus",
    "plugin:window|set_focusable",
    "plugin:window|set_fullscreen",
    "plugin:window|set_icon",
    "plugin:window|set_ignore_cursor_events",
    "plugin:window|set_max_size",
    "plugin:window|set_maximizable",
    "plugin:window|set_min_size",
    "plugin:window|set_minimizable",
    "plugin:window|set_overlay_icon",
    "plugin:window|set_position",
    "plugin:window|set_progress_bar",
    "plugin:window|set_resizable",
    "plugin:window|set_shadow",
    "plugin:window|set_simple_fullscreen",
    "plugin:window|set_size",
    "plugin:window|set_size_constraints",
    "plugin:window|set_skip_taskbar",
    "plugin:window|set_theme",
    "plugin:window|set_title",
    "plugin:window|set_title_bar_style",
    "plugin:window|set_visible_on_all_workspaces",
    "plugin:window|show",
    "plugin:window|start_resize_dragging",
    "plugin:window|toggle_maximize",
    "plugin:window|unminimize",
};

// Every pattern must end in "*", because matches_opener_scope drops the last character to get the
// prefix; a pattern without it would lose a real character.
constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*", "https://*"};

// std::merge needs both tables already sorted by string_view ordering, and its output of 119 + 90
// = 209 entries is then sorted too, which the binary searches depend on. A name present in both
// tables would simply appear twice, which binary_search tolerates.
std::array<std::string_view, kAllowed.size() + kNotGranted.size()> merged_known() {
  std::array<std::string_view, kAllowed.size() + kNotGranted.size()> out{};
  std::merge(kAllowed.begin(), kAllowed.end(), kNotGranted.begin(), kNotGranted.end(), out.begin());
  return out;
}

// A namespace-scope object that lives for the whole program, so known_commands() can hand out a
// span over it.
const auto kKnown = merged_known();

// Binary search, so the span must be sorted by byte order. For example, "plugin:window|set_icon"
// sorts before "plugin:window|set_ignore_cursor_events" because 'c' precedes 'g'; adding a name
// out of order would make lookups fail unpredictably.
bool contains(std::span<const std::string_view> sorted, std::string_view key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

}  // namespace

// All three spans view static tables and stay valid for the program's whole lifetime.
std::span<const std::string_view> allowed_commands() { return kAllowed; }
std::span<const std::string_view> known_commands() { return kKnown; }
std::span<const std::string_view> opener_url_scope() { return kOpenerScope; }

// The order of checks matters. An unknown command is reported as not found for every window,
// including "main". A known command is refused for any window other than "main", and for "main"
// too when it is not granted. Example: "plugin:store|get" from "main" is known but not granted, so
// it is refused by ACL, while "plugin:foo|bar" is not found.
std::optional<std::string> check_permission(std::string_view command, std::string_view window_label) {
  if (!contains(kKnown, command)) return "Command " + std::string(command) + " not found";
  if (window_label != "main" || !contains(kAllowed, command)) {
    return "Command " + std::string(command) + " not allowed by ACL";
  }
  // nullopt lets the call go ahead; otherwise the returned text is what the page receives as a
  // framework error.
  return std::nullopt;
}

bool matches_opener_scope(std::string_view url) {
  return std::ranges::any_of(kOpenerScope, [url](std::string_view pattern) {
    // Example: "tel:*" becomes the prefix "tel:", so any URL starting with "tel:" passes.
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // every pattern ends in "*"
    return url.starts_with(prefix);
  });
}

}  // namespace tessaline::desktop::host
