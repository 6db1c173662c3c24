// tessaline-awg-tunnel: the program each AmneziaWG tunnel's service runs.
#include <string>
#include <vector>

#include "launcher.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return tessaline::awg_tunnel::run_launcher(args);
}
