#pragma once
// The framework's own commands that the page may call ("plugin:window|minimize", ...), after the
// permission check: window control, event listening and emitting, shell open and the opener.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tessaline/desktop/invoke.hpp"

namespace tessaline::desktop::host {

// What the plug-in commands act on; the calling window is passed by label.
class PluginTarget {
 public:
  virtual ~PluginTarget() = default;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool maximize(const std::string& label) = 0;
  virtual bool unmaximize(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool start_dragging(const std::string& label) = 0;
  virtual std::optional<bool> is_maximized(const std::string& label) = 0;
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // An event raised by the page itself, for the page's own listeners.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
};

// Which events each window's page listens for. UI thread only.
class EventRegistry {
 public:
  std::uint64_t listen(const std::string& label, const std::string& event);
  void unlisten(const std::string& label, std::uint64_t id);
  bool has_listener(const std::string& label, const std::string& event) const;
  void clear(const std::string& label);

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::map<std::uint64_t, std::string>> by_window_;
};

// The shell's open target rule: mailto:, tel:, http:// or https:// followed by a word character
// and at least one more character.
bool shell_open_allowed(std::string_view target);

// Runs one plug-in command for the window `label`; the permission check has passed.
InvokeReply run_plugin_command(std::string_view command, std::string_view args_json, const std::string& label,
                               PluginTarget& target, EventRegistry& events);

}  // namespace tessaline::desktop::host
