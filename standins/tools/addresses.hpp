#pragma once
// Address checks shared by the tool stand-ins.

#include <string_view>

namespace tessaline::standins {

bool is_ipv4(std::string_view text);
bool is_ipv6(std::string_view text);

}  // namespace tessaline::standins
