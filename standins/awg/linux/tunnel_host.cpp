// The library's call as a service of the service-manager stand-in: a plain process that stops on
// SIGTERM (the stop control) or once its service record is gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tunnel_host.hpp"

namespace tessaline::standins::awg {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_stop(int) { g_stop = true; }

// The service's registration gone (a test's state folder removed) ends the tunnel too, so no
// process is left behind.
bool registration_gone() {
  const char* dir = std::getenv("TESSALINE_SERVICES_DIR");
  const char* service = std::getenv("TESSALINE_SERVICE_NAME");
  if (!dir || !*dir || !service || !*service) return false;
  std::string key(service);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::error_code ec;
  return !fs::exists(fs::path(dir) / key / "name", ec);
}

}  // namespace

bool host_tunnel(const std::function<bool(const TunnelControl&)>& tunnel) {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const TunnelControl control{[] { return g_stop.load(); }, [] { return g_stop.load() || registration_gone(); },
                              [] {}};
  return tunnel(control);
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool write_private_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ok && !ec;
}

void append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tessaline::standins::awg
