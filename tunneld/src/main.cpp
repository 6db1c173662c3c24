#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tessaline::tunneld::run_command_line(args, std::cout, std::cerr, [] { return tessaline::tunneld::run_service(); });
}
