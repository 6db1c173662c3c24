/*
 * Copies the argc entries of argv, in order, into strings.
 */
#include "tessaline/platform/program_arguments.hpp"

namespace tessaline::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace tessaline::platform
