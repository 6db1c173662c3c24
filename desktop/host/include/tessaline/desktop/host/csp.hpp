#pragma once
// The content-security policy of the application's pages: its own scripts and styles, and the
// panel origin for requests and images; no plug-ins, no foreign frames.

#include <span>
#include <string>
#include <string_view>

namespace tessaline::desktop::host {

std::string content_security_policy(std::string_view panel_origin, std::span<const std::string_view> script_hashes);

}  // namespace tessaline::desktop::host
