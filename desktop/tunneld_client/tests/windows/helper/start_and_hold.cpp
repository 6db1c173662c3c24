// The desktop program's start of the tunnel service, alone: the service is started from the
// installation folder (build/bin) tied to this process, which then waits to be ended.
#include <windows.h>

#include <cstdio>

#include "tessaline/desktop/tunneld_client/start.hpp"
#include "tessaline/platform/paths.hpp"

int main() {
  using namespace tessaline;
  auto options = desktop::TunneldStartOptions::system();
  options.current_executable = []() -> Result<std::filesystem::path> {
    auto dir = platform::executable_dir();
    if (!dir) return std::unexpected(dir.error());
    return (*dir / ".." / "bin" / "tessaline-vpn.exe").lexically_normal();
  };
  options.probe_count = 600;  // a loaded machine starts Wine programs slowly
  if (auto started = desktop::ensure_tunneld_running(options); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  ::Sleep(INFINITE);
}
