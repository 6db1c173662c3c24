/*
 * Carries out one plug-in command for a page whose call has already been cleared. The argument
 * text is parsed as a JSON object, and the command name is matched against a fixed chain of string
 * comparisons. The work goes to a PluginTarget, with the calling window named by its label. Window
 * commands turn a missing window into a framework error, event commands record or drop listeners
 * in an EventRegistry, and shell open and opener calls must each pass their own address rule
 * before the system opener is asked. Each path returns an InvokeReply.
 */
#include "plugin_commands.hpp"

#include <nlohmann/json.hpp>

#include <regex>

#include "page_bridge.hpp"
#include "permissions.hpp"

namespace tessaline::desktop::host {
namespace {

using Json = nlohmann::json;

// Commands that succeed with nothing to return reply with the JSON text null as a value reply.
ReplyValue null_value() { return ReplyValue{"null"}; }

// Builds the refusal for a missing or ill-typed argument. For example, key "path" on
// plugin:shell|open gives "invalid args `path` for command `plugin:shell|open`: expected a
// string".
ReplyFrameworkError bad_arg(std::string_view command, std::string_view key, std::string_view expected) {
  return ReplyFrameworkError{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                             "`: expected " + std::string(expected)};
}

std::optional<std::string> string_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts only a number the JSON parser stored as unsigned. So 5 passes, while -1, 1.5 and "5"
// give nullopt, and unlisten answers those with a bad-argument error.
std::optional<std::uint64_t> id_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A false from the target means no window has that label, and the page gets this framework text.
InvokeReply window_done(bool ok) {
  if (ok) return null_value();
  return ReplyFrameworkError{"window not found"};
}

InvokeReply open_with_system(PluginTarget& target, const std::string& uri) {
  if (auto opened = target.open_uri(uri); !opened) return ReplyFrameworkError{opened.error().message};
  return null_value();
}

}  // namespace

// One counter, starting at 1, is shared by all windows, so each call gets a new id. Listening
// twice to the same event in one window yields two separate ids.
std::uint64_t EventRegistry::listen(const std::string& label, const std::string& event) {
  const std::uint64_t id = next_id_++;
  by_window_[label].emplace(id, event);
  return id;
}

// Looks only in the given window's map. An id issued to another window, or an unknown id, leaves
// everything as it was.
void EventRegistry::unlisten(const std::string& label, std::uint64_t id) {
  if (auto it = by_window_.find(label); it != by_window_.end()) it->second.erase(id);
}

// Scans the window's listeners linearly and returns true at the first one whose event name
// matches.
bool EventRegistry::has_listener(const std::string& label, const std::string& event) const {
  const auto it = by_window_.find(label);
  if (it == by_window_.end()) return false;
  for (const auto& [id, name] : it->second) {
    if (name == event) return true;
  }
  return false;
}

void EventRegistry::clear(const std::string& label) { by_window_.erase(label); }

// For example, "mailto:ab" passes because \w+ takes "a" and .+ takes "b". "mailto:a" fails for
// lack of a further character, and "tel:+123" fails because '+' is not a word character. The
// prefixes are case-sensitive.
bool shell_open_allowed(std::string_view target) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target.begin(), target.end(), pattern);
}

InvokeReply run_plugin_command(std::string_view command, std::string_view args_json, const std::string& label,
                               PluginTarget& target, EventRegistry& events) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object.
  // Malformed and non-object arguments therefore both get the error below.
  const Json args = Json::parse(args_json, nullptr, false);
  if (!args.is_object()) return ReplyFrameworkError{"invalid args for command `" + std::string(command) + "`: expected an object"};

  if (command == "plugin:window|minimize") return window_done(target.minimize(label));
  if (command == "plugin:window|maximize") return window_done(target.maximize(label));
  if (command == "plugin:window|unmaximize") return window_done(target.unmaximize(label));
  if (command == "plugin:window|hide") return window_done(target.hide(label));
  if (command == "plugin:window|start_dragging") return window_done(target.start_dragging(label));
  if (command == "plugin:window|is_maximized") {
    const auto maximized = target.is_maximized(label);
    if (!maximized) return ReplyFrameworkError{"window not found"};
    return ReplyValue{*maximized ? "true" : "false"};
  }
  // Reads the current state first, then asks for the opposite state. If the window disappears
  // between the two calls, window_done reports "window not found".
  if (command == "plugin:window|internal_toggle_maximize") {
    const auto maximized = target.is_maximized(label);
    if (!maximized) return ReplyFrameworkError{"window not found"};
    return window_done(*maximized ? target.unmaximize(label) : target.maximize(label));
  }

  if (command == "plugin:event|listen") {
    const auto event = string_arg(args, "event");
    if (!event || !is_valid_event_name(*event)) return bad_arg(command, "event", "a valid event name");
    // The reply is the new listener id written as JSON number text.
    return ReplyValue{std::to_string(events.listen(label, *event))};
  }
  if (command == "plugin:event|unlisten") {
    const auto id = id_arg(args, "eventId");
    if (!id) return bad_arg(command, "eventId", "an unsigned integer");
    events.unlisten(label, *id);
    return null_value();
  }
  // emit and emit_to take the same path, and any target argument of emit_to is not read here. The
  // event goes to the page's own listeners.
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    const auto event = string_arg(args, "event");
    if (!event || !is_valid_event_name(*event)) return bad_arg(command, "event", "a valid event name");
    const auto payload = args.find("payload");
    // A missing payload becomes null. Otherwise the payload is serialized compactly, with invalid
    // UTF-8 replaced by U+FFFD, so the text stays valid JSON.
    target.emit(*event, payload == args.end() ? "null" : payload->dump(-1, ' ', false, Json::error_handler_t::replace));
    return null_value();
  }

  if (command == "plugin:shell|open") {
    const auto path = string_arg(args, "path");
    if (!path) return bad_arg(command, "path", "a string");
    if (!shell_open_allowed(*path)) return ReplyFrameworkError{"shell open refused: " + *path + " is not an allowed address"};
    return open_with_system(target, *path);
  }
  if (command == "plugin:opener|open_url") {
    const auto url = string_arg(args, "url");
    if (!url) return bad_arg(command, "url", "a string");
    // The opener is checked against the opener scope from permissions, not the shell rule. So
    // "tel:+123" passes here, while plugin:shell|open refuses it.
    if (!matches_opener_scope(*url)) return ReplyFrameworkError{"opener refused: " + *url + " is outside the allowed scope"};
    return open_with_system(target, *url);
  }

  // Commands that passed the permission check but have no branch above end here.
  return ReplyFrameworkError{"Command " + std::string(command) + " is not available on this platform"};
}

}  // namespace tessaline::desktop::host
