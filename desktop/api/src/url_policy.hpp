#pragma once
// Which URLs the panel client may talk to, and what a redirect may carry along.

#include <optional>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::desktop::api {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  long port = 0;       // the scheme's default when none is written
  bool operator==(const UrlParts&) const = default;
};

std::optional<UrlParts> url_parts(std::string_view url);

bool is_loopback_host(std::string_view host);

// `location` resolved against `current`; nothing when it does not form a URL.
std::optional<std::string> resolve_location(std::string_view current, std::string_view location);

// May a redirect from `current` lead to `target`? Only https, or http to loopback from http when
// the panel origin itself is http (demo and test builds).
Result<void> check_redirect_target(std::string_view panel_origin, std::string_view current, std::string_view target);

}  // namespace tessaline::desktop::api
