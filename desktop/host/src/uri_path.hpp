#pragma once
// Percent-decoding of a request path, without the query or fragment.

#include <string>
#include <string_view>

namespace tessaline::desktop::host {

std::string decode_uri_path(std::string_view path);

}  // namespace tessaline::desktop::host
