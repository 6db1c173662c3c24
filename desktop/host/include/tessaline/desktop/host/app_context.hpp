#pragma once
// The application context: everything the host needs before the first window exists. Built from
// constants at start-up; only the create-at-start flags change afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaline/desktop/host/embedded_files.hpp"

namespace tessaline::desktop::host {

struct WindowDescription {
  std::string label;
  bool create_at_start = true;
  std::string url = "index.html";  // a page of the embedded files
  std::string user_agent;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = true;
  bool focusable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool autofill = true;
  bool javascript = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDescription> windows;
  // Sent with every page; it allows the page's own scripts and the panel origin.
  std::string content_security_policy;
  std::string plugin_config_json;  // {"shell":{"open":true}}
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageDetails {
  std::string name;
  std::string version;
  SemanticVersion semver;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, borrowed
};

struct AppContext {
  AppConfig config;
  PackageDetails package;
  std::optional<WindowIcon> default_icon;
  const EmbeddedFileSet* files = nullptr;
};

// A configured window that the set-up hook creates itself, with the storage folder chosen at
// start-up.
struct PendingWindow {
  WindowDescription window;
  std::filesystem::path data_folder;
};

}  // namespace tessaline::desktop::host
