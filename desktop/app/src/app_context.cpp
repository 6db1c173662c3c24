/*
 * Assembles the host's application context from build-time constants: the configuration with the
 * main window and its content security policy, package metadata with a parsed semantic version,
 * and a default icon drawn in code. build_app_context calls main_window_description and
 * default_window_icon. The icon's pixel buffer is computed once, on first use, and every later
 * call returns a reference to that same array. The context keeps the address of the caller's file
 * set, so that set must outlive the context.
 */
#include "app_context.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <cstdint>
#include <string>

#include "build_info.hpp"
#include "tessaline/desktop/host/csp.hpp"
#include "tessaline/platform/webview.hpp"

namespace tessaline::desktop::app {
namespace {

constexpr int kIconSize = 256;

// White ring with a "T" in it on the navy field (0, 32, 94); every pixel opaque.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& icon_pixels() {
  // Static local: C++ runs this initializer once, even with concurrent callers.
  static const auto pixels = [] {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> out{};
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        // Offsets from the centre pixel (128, 128). The ring compares squared distances against
        // 96² = 9216 and 110² = 12100, so no square root is needed. For example, pixel (128, 20)
        // has dy = -108 and r2 = 11664, which falls inside the band, so it is white.
        const int dx = x - 128;
        const int dy = y - 128;
        const int r2 = dx * dx + dy * dy;
        const bool ring = r2 >= 96 * 96 && r2 <= 110 * 110;
        // Crossbar rows 80–99 over columns 78–177; the stem, rows 100–179 over columns 118–137,
        // hangs under its middle.
        const bool bar = y >= 80 && y < 100 && x >= 78 && x < 178;
        const bool stem = y >= 100 && y < 180 && x >= 118 && x < 138;
        const bool white = ring || bar || stem;
        // Row-major RGBA, four bytes per pixel. The largest index, (255·256 + 255)·4 = 262140,
        // fits in int.
        std::uint8_t* p = &out[static_cast<std::size_t>((y * kIconSize + x) * 4)];
        p[0] = white ? 255 : 0;
        p[1] = white ? 255 : 32;
        p[2] = white ? 255 : 94;
        p[3] = 255;
      }
    }
    return out;
  }();
  return pixels;
}

// Reads up to three dot-separated numbers into major, minor and patch, ignoring errors. "1.4.2"
// gives 1, 4, 2. For "1.4" the patch keeps SemanticVersion's default. Text after the third number,
// such as "-beta", is left unread. A failed from_chars leaves the part untouched and consumes
// nothing.
host::SemanticVersion parse_version(std::string_view text) {
  host::SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  for (unsigned* part : parts) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *part);
    (void)ec;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.starts_with('.')) text.remove_prefix(1);
  }
  return version;
}

}  // namespace

host::WindowDescription main_window_description() {
  host::WindowDescription window;
  window.label = "main";
  window.create_at_start = true;
  window.url = "index.html";
  // Built from the engine reported at call time. An engine with major version 120 would give
  // "TessalineVPN/1.0 (Windows; <name> 120)".
  window.user_agent = "TessalineVPN/1.0 (Windows; " + platform::WebviewHost::engine_name() + " " +
                      std::to_string(platform::WebviewHost::engine_major_version()) + ")";
  window.title = kProductName;
  window.width = 360;
  window.height = 600;
  window.min_width = 330;
  window.min_height = 520;
  window.centered = true;
  window.transparent = true;
  window.decorations = false;
  window.shadow = true;
  return window;
}

host::WindowIcon default_window_icon() { return host::WindowIcon{kIconSize, kIconSize, icon_pixels()}; }

host::AppContext build_app_context(const host::EmbeddedFileSet& files) {
  host::AppContext context;
  context.config.product_name = kProductName;
  context.config.version = kVersion;
  context.config.identifier = kIdentifier;
  context.config.windows = {main_window_description()};
  // Derived from the panel origin and the embedded set's script hashes, so it follows whatever
  // scripts that set carries.
  context.config.content_security_policy = host::content_security_policy(kPanelOrigin, files.script_hashes);
  context.config.plugin_config_json = R"({"shell":{"open":true}})";

  context.package.name = kProductName;
  context.package.version = kVersion;
  // Parsed from the same kVersion string, so the version and semver fields agree.
  context.package.semver = parse_version(kVersion);
  context.package.authors = "Tessaline";
  context.package.description = "Tessaline VPN \u2014 Windows desktop client";
  context.package.package_name = "tessaline-vpn";

  context.default_icon = default_window_icon();
  context.files = &files;
  return context;
}

}  // namespace tessaline::desktop::app
