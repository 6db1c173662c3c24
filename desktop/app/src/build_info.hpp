#pragma once
// Values fixed when the program is built (set by CMake).

namespace tessaline::desktop::app {

inline constexpr const char* kProductName = TESSALINE_PRODUCT_NAME;
inline constexpr const char* kVersion = TESSALINE_VERSION;
inline constexpr const char* kPanelOrigin = TESSALINE_PANEL_ORIGIN;
inline constexpr const char* kPanelCaFile = TESSALINE_PANEL_CA_FILE;
inline constexpr const char* kIdentifier = "digital.orvandel.tessaline";

}  // namespace tessaline::desktop::app
