#pragma once
// The script injected into the application's page: window.__TESSALINE__.

#include <string>
#include <string_view>

namespace tessaline::desktop::host {

// `token` proves that a message comes from the top frame of our own page; `channel` is the
// script-message channel it posts to.
std::string bridge_script(std::string_view token, std::string_view channel);

}  // namespace tessaline::desktop::host
