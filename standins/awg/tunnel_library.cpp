// Stand-in for the AmneziaWG tunnel library: WireGuardTunnelService records what it was given,
// checks the configuration, and runs the "tunnel" until the process is asked to stop. While it
// runs, the stand-in "awg" tool answers "show <name> dump" for it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "awg_tunnel_record.hpp"
#include "conf_check.hpp"
#include "live_tunnel.hpp"

namespace {

namespace fs = std::filesystem;
namespace awg = tessaline::standins::awg;

std::atomic<bool> g_stop{false};

void on_stop(int) { g_stop = true; }

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Owner-only: the configuration carries the private key.
bool write_private(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ok && !ec;
}

void record_call(const std::string& name) {
  const std::string line = "tunnel.dll\tWireGuardTunnelService\t" + name + "\n";
  const int fd = ::open((awg::standin_state_dir() / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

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

// The value of a key of the tunnel's scenario ("scenario.<name>" wins over "scenario").
std::optional<std::string> scenario_value(const std::string& name, std::string_view key) {
  for (const auto& file : {"scenario." + name, std::string("scenario")}) {
    const auto text = awg::read_whole_file(awg::standin_state_dir() / file);
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') return line.substr(key.size() + 1);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// "mode=live": a real userspace tunnel in the namespace "netns=" names, on "interface=".
std::optional<tessaline::standins::live::LiveTunnelSettings> live_settings(const std::string& name) {
  if (scenario_value(name, "mode") != "live") return std::nullopt;
  return tessaline::standins::live::LiveTunnelSettings{name, scenario_value(name, "netns").value_or(""),
                                                       scenario_value(name, "interface").value_or(""),
                                                       tessaline::standins::live::TunnelFlavor::Amnezia};
}

// "stop_delay_ms=<n>" in the tunnel's scenario: the tunnel takes that long to go down once asked
// to stop, as a real one may (tests of reinstalling need a service that is slow to end).
int stop_delay_ms(const std::string& name) {
  for (const auto* file : {"scenario.", "scenario"}) {
    const std::string suffix = std::string(file) == "scenario." ? name : "";
    const auto text = awg::read_whole_file(awg::standin_state_dir() / (std::string(file) + suffix));
    if (!text) continue;
    constexpr std::string_view kKey = "stop_delay_ms=";
    for (std::size_t at = 0; at < text->size();) {
      const auto lf = text->find('\n', at);
      const std::string_view line = std::string_view(*text).substr(at, lf == std::string::npos ? lf : lf - at);
      if (line.starts_with(kKey)) return std::atoi(std::string(line.substr(kKey.size())).c_str());
      if (lf == std::string::npos) break;
      at = lf + 1;
    }
    return 0;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned char WireGuardTunnelService(const char16_t* conf,
                                                                                      const char16_t* name) {
  const std::string conf_text = to_utf8(conf);
  const std::string tunnel = to_utf8(name);
  std::error_code ec;
  fs::create_directories(awg::tunnel_records_dir(), ec);
  record_call(tunnel);
  const bool recorded = write_private(awg::tunnel_conf_record(tunnel), conf_text);

  if (const std::string problem = awg::configuration_problem(conf_text); !problem.empty()) {
    std::fprintf(stderr, "tunnel: bad configuration: %s\n", problem.c_str());
    return 0;
  }
  if (!recorded) {
    std::fprintf(stderr, "tunnel: cannot record the tunnel\n");
    return 0;
  }

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const auto start = awg::process_start_time(::getpid()).value_or("0");
  (void)write_private(awg::tunnel_pid_record(tunnel), std::to_string(::getpid()) + " " + start + "\n");
  if (const auto live = live_settings(tunnel)) {
    const int code = tessaline::standins::live::run_live_tunnel(
        *live, conf_text, [] { return g_stop.load() || registration_gone(); });
    fs::remove(awg::tunnel_pid_record(tunnel), ec);
    return code == 0 ? 1 : 0;
  }
  std::fprintf(stderr, "tunnel: %s up\n", tunnel.c_str());

  while (!g_stop && !registration_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  if (g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms(tunnel)));
  fs::remove(awg::tunnel_pid_record(tunnel), ec);
  std::fprintf(stderr, "tunnel: %s down\n", tunnel.c_str());
  return 1;
}
