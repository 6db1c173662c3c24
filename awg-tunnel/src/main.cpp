// tessaline-awg-tunnel: the program each AmneziaWG tunnel's service runs.
#include <string>
#include <vector>

#include "launcher.hpp"
#include "tessaline/platform/program_arguments.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tessaline::platform::program_arguments(argc, argv);
  return tessaline::awg_tunnel::run_launcher(args);
}
