#pragma once
// Small Unicode text rules the panel commands need, over UTF-8.

#include <string>
#include <string_view>

namespace tessaline::desktop::api {

// Without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

// Lower case in every script (the system's full Unicode mapping, independent of the language).
std::string to_lower_unicode(std::string_view text);

}  // namespace tessaline::desktop::api
