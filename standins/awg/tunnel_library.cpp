// Stand-in for the AmneziaWG tunnel library: WireGuardTunnelService records what it was given,
// checks the configuration, and runs the "tunnel" as its service until the service is asked to
// stop. While it runs, the stand-in "awg" tool answers "show <name> dump" for it.
#include <chrono>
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
#include "tessaline/common/utf16.hpp"
#include "tunnel_export.hpp"
#include "tunnel_host.hpp"

namespace {

namespace fs = std::filesystem;
namespace awg = tessaline::standins::awg;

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
    tessaline::append_utf8(out, c);
  }
  return out;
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
  return std::atoi(scenario_value(name, "stop_delay_ms").value_or("0").c_str());
}

bool run_tunnel(const std::string& conf_text, const std::string& tunnel, const awg::TunnelControl& control) {
  std::error_code ec;
  fs::create_directories(awg::tunnel_records_dir(), ec);
  awg::append_line(awg::standin_state_dir() / "calls.log", "tunnel.dll\tWireGuardTunnelService\t" + tunnel + "\n");
  const bool recorded = awg::write_private_file(awg::tunnel_conf_record(tunnel), conf_text);

  if (const std::string problem = awg::configuration_problem(conf_text); !problem.empty()) {
    awg::say("tunnel: bad configuration: " + problem);
    return false;
  }
  if (!recorded) {
    awg::say("tunnel: cannot record the tunnel");
    return false;
  }

  const long pid = awg::current_process_id();
  const auto start = awg::process_start_time(pid).value_or("0");
  (void)awg::write_private_file(awg::tunnel_pid_record(tunnel), std::to_string(pid) + " " + start + "\n");
  if (const auto live = live_settings(tunnel)) {
    control.running();
    const int code = tessaline::standins::live::run_live_tunnel(*live, conf_text, control.should_end);
    fs::remove(awg::tunnel_pid_record(tunnel), ec);
    return code == 0;
  }
  control.running();
  awg::say("tunnel: " + tunnel + " up");

  while (!control.should_end()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  if (control.asked_to_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms(tunnel)));
  fs::remove(awg::tunnel_pid_record(tunnel), ec);
  awg::say("tunnel: " + tunnel + " down");
  return true;
}

}  // namespace

extern "C" TESSALINE_TUNNEL_EXPORT unsigned char WireGuardTunnelService(const char16_t* conf, const char16_t* name) {
  const std::string conf_text = to_utf8(conf);
  const std::string tunnel = to_utf8(name);
  return awg::host_tunnel([&](const awg::TunnelControl& control) { return run_tunnel(conf_text, tunnel, control); })
             ? 1
             : 0;
}
