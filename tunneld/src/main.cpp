#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "service.hpp"
#include "sweep/cleanup.hpp"
#include "tessaline/platform/program_arguments.hpp"
#include "tessaline/platform/standard_streams.hpp"

int main(int argc, char** argv) {
  // Every message and log line ends with a line feed alone, on every platform.
  tessaline::platform::keep_standard_streams_binary();
  std::vector<std::string> args = tessaline::platform::program_arguments(argc, argv);
  using namespace tessaline::tunneld;
  return run_command_line(
      args, std::cout, std::cerr, [] { return run_service(); }, [] { return sweep::cleanup_owned(std::cerr); });
}
