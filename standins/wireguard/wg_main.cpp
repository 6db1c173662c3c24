// Stand-in for the outside tools that show a tunnel's peers; as "awg" it reads AmneziaWG tunnels.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "standin_state.hpp"
#include "tunnel_service.hpp"

int main(int argc, char** argv) {
  using namespace tessaline::standins;
  // "awg" and "awg.exe" alike: the call log names the tool without its suffix.
  const std::string tool = std::filesystem::path(argv[0]).stem().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  record_call(tool, args);
  if (args.size() == 3 && args[0] == "show" && args[2] == "dump") {
    return tool == "awg" ? show_awg_dump(args[1]) : show_dump(args[1]);
  }
  std::cerr << "Usage: " << tool << " show <interface> dump\n";
  return 1;
}
