#pragma once
// Sending the process's standard error and then its standard output into an open file, and
// writing lines to them as they are.

#include <cstdio>
#include <string_view>

namespace tessaline::platform {

// False when either could not be redirected (the other may have been).
bool redirect_standard_streams(std::FILE* file);

// Writes the text to the process's standard error as the system knows it (on Windows its
// standard handle, which a service without a console gets only from redirect_standard_streams;
// the C runtime's stderr stream never reaches it there). Failures are dropped.
void write_standard_error(std::string_view text);

// Standard output and error pass every byte unchanged, so a line ends with a line feed alone
// (Windows' C runtime would write a carriage return before it).
void keep_standard_streams_binary();

}  // namespace tessaline::platform
