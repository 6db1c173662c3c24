#pragma once
// Operating-system error texts: the system's message for the code, then " (os error N)".

#include <string>
#include <system_error>

namespace tessaline::platform {

std::string os_error_text(int code);

// A C runtime error number (errno) in the system's words: on Windows the text of the system
// error code it stands for ("Access is denied. (os error 5)" for EACCES and for EISDIR, which is
// what opening a folder as a file gives there), here the same as os_error_text.
std::string errno_text(int errno_value);
// An error code from the standard library, whichever of the two it carries: an errno value
// (generic category) or the system's own code.
std::string error_code_text(const std::error_code& error);

// The calling thread's last error (errno here).
int last_os_error();
std::string last_os_error_text();

}  // namespace tessaline::platform
