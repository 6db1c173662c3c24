#pragma once
// The program's own arguments as UTF-8 text, argument 0 first.

#include <string>
#include <vector>

namespace tessaline::platform {

// On Windows they are taken from the wide command line (the C runtime's narrow arguments are in
// the ANSI code page, which cannot hold every path); here they are argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tessaline::platform
