#pragma once
// The application context of tessaline-vpn, built from constants.

#include "tessaline/desktop/host/app_context.hpp"

namespace tessaline::desktop::app {

host::AppContext build_app_context(const host::EmbeddedFileSet& files);

// The window "main": 360 by 600, at least 330 by 520, centred, frameless, transparent.
host::WindowDescription main_window_description();

// The default window icon: 256 by 256 RGBA, the logo in white on navy.
host::WindowIcon default_window_icon();

}  // namespace tessaline::desktop::app
