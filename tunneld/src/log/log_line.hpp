#pragma once
// One log line in its written form.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "log.hpp"

namespace tessaline::tunneld::logging {

// "2024-05-01T12:00:00.123456Z  INFO target: message a=1 b=\"x\"\n", with ANSI colours when asked.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace tessaline::tunneld::logging
