#pragma once
// Operating-system error texts: the system's message for the code, then " (os error N)".

#include <string>

namespace tessaline::platform {

std::string os_error_text(int code);

// The calling thread's last error (errno here).
int last_os_error();
std::string last_os_error_text();

}  // namespace tessaline::platform
