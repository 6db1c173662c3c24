#pragma once
// Sending the process's standard error and then its standard output into an open file.

#include <cstdio>

namespace tessaline::platform {

// False when either could not be redirected (the other may have been).
bool redirect_standard_streams(std::FILE* file);

}  // namespace tessaline::platform
