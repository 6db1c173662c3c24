#pragma once
// Unicode case mapping of the system's own tables, for the few texts compared without case.

#include <string>
#include <string_view>

namespace tessaline::platform {

// The lower case of a UTF-8 text, every script, independent of the user's language (no Turkish
// dotless i); an invalid sequence becomes U+FFFD.
std::string lower_case_text(std::string_view utf8);

}  // namespace tessaline::platform
