#pragma once
// Rewriting the DNS line of a tunnel configuration's interface section.

#include <string>
#include <string_view>

namespace tessaline::desktop::commands {

// The configuration with every DNS line of its [Interface] section replaced by "DNS = " and
// `dns`, or one added at the end of that section when it has an Address line and no DNS line.
// Every line written ends with one LF.
std::string apply_dns_override(std::string_view conf, std::string_view dns);

// True when `dns` is IP address literals separated by commas (blanks allowed around them):
// nothing in it can start another configuration line.
bool is_dns_server_list(std::string_view dns);

}  // namespace tessaline::desktop::commands
