#pragma once
// The state a test gives the stand-in tools: a folder (TESSALINE_STANDIN_DIR, else
// "Tessaline-standins" under ProgramData or /var/lib) holding the call log and the scenario.
//
// calls.log: one line per call: the tool's file name and its arguments, separated by tabs
//   (a backslash, tab, line feed or carriage return inside an argument is written \\, \t, \n, \r).
// scenario (or scenario.<tunnel name>, which wins): key=value lines
//   mode=record|live         record (the default), or live: a real userspace tunnel
//   netns=<name>             live: the network namespace the tunnel runs in (under /run/netns)
//   interface=<name>         live: the tunnel's interface (default: the tunnel's name); tests
//                            give a unique one, as wireguard-go's control sockets share one folder
//   handshake=now|none|stale|<unix seconds>
//   rx=<bytes>  tx=<bytes>   the peer's counters
//   install_exit=<code>      exit code of /installtunnelservice (nothing is installed unless 0)
//   uninstall_exit=<code>    exit code of /uninstalltunnelservice (the service stays unless 0)
//   dump_exit=<code>         exit code of "show <name> dump" while the tunnel runs
//   install_delay_ms, uninstall_delay_ms, dump_delay_ms=<ms>
//                            the call waits that long first (a tool that hangs)

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins {

enum class Mode { Record, Live };
enum class Handshake { Now, None, Stale, At };

struct Scenario {
  Mode mode = Mode::Record;
  Handshake handshake = Handshake::Now;
  std::int64_t handshake_at = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  int install_exit = 0;
  int uninstall_exit = 0;
  int dump_exit = 0;
  std::string netns;
  std::string interface;
  int install_delay_ms = 0;
  int uninstall_delay_ms = 0;
  int dump_delay_ms = 0;
  bool operator==(const Scenario&) const = default;
};

// Unknown keys and unreadable values are ignored, so a test's typo shows up as the default.
Scenario parse_scenario(std::string_view text);

std::filesystem::path standin_dir();
Scenario load_scenario(std::string_view tunnel_name);
void record_call(std::string_view tool, const std::vector<std::string>& args);

}  // namespace tessaline::standins
