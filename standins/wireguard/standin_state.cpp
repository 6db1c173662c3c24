/*
 * Reads a test's scenario and appends tool calls to the call log, both in the folder standin_dir
 * picks. parse_scenario walks key=value lines, trims blanks around key and value, and changes a
 * field only when its whole value parses. load_scenario prefers the per-tunnel file, falls back to
 * the shared one, and returns defaults if neither opens. record_call escapes each argument and
 * writes one line per call.
 */
#include "standin_state.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tessaline/platform/log_file.hpp"

namespace tessaline::standins {
namespace {

template <class T>
void parse_number(std::string_view value, T& out) {
  T parsed{};
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // Only a complete parse replaces out: "12x", "lots" or an out-of-range number leaves the earlier
  // value.
  if (ec == std::errc{} && end == value.data() + value.size()) out = parsed;
}

// Stripping '\r' as well keeps CRLF line endings out of keys and values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Scenario parse_scenario(std::string_view text) {
  Scenario s;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, eq));
    const std::string_view value = trim(std::string_view(line).substr(eq + 1));
    // Any other mode value leaves the earlier setting, and a later mode line overrides an earlier
    // one.
    if (key == "mode") {
      if (value == "record") s.mode = Mode::Record;
      if (value == "live") s.mode = Mode::Live;
    } else if (key == "handshake") {
      if (value == "now")
        s.handshake = Handshake::Now;
      else if (value == "none")
        s.handshake = Handshake::None;
      else if (value == "stale")
        s.handshake = Handshake::Stale;
      else {
        // Any other value that is a whole integer, such as 1700000000, becomes an explicit time;
        // "soon" changes nothing.
        std::int64_t at = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), at);
        if (ec == std::errc{} && end == value.data() + value.size()) {
          s.handshake = Handshake::At;
          s.handshake_at = at;
        }
      }
    } else if (key == "rx") {
      parse_number(value, s.rx);
    } else if (key == "tx") {
      parse_number(value, s.tx);
    } else if (key == "install_exit") {
      parse_number(value, s.install_exit);
    } else if (key == "uninstall_exit") {
      parse_number(value, s.uninstall_exit);
    } else if (key == "dump_exit") {
      parse_number(value, s.dump_exit);
    } else if (key == "install_delay_ms") {
      parse_number(value, s.install_delay_ms);
    } else if (key == "uninstall_delay_ms") {
      parse_number(value, s.uninstall_delay_ms);
    } else if (key == "dump_delay_ms") {
      parse_number(value, s.dump_delay_ms);
    } else if (key == "netns") {
      s.netns = value;
    } else if (key == "interface") {
      s.interface = value;
    }
  }
  return s;
}

std::filesystem::path standin_dir() {
  // An empty TESSALINE_STANDIN_DIR counts as unset.
  if (const char* dir = std::getenv("TESSALINE_STANDIN_DIR"); dir && *dir) return dir;
  const char* data = std::getenv("ProgramData");
  return std::filesystem::path(data && *data ? data : "/var/lib") / "Tessaline-standins";
}

Scenario load_scenario(std::string_view tunnel_name) {
  // For tunnel "wg0" this tries scenario.wg0, then scenario; the first file that opens is used,
  // even if it is empty.
  for (const auto& name : {"scenario." + std::string(tunnel_name), std::string("scenario")}) {
    std::ifstream in(standin_dir() / name, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return parse_scenario(text.str());
    }
  }
  return {};
}

void record_call(std::string_view tool, const std::vector<std::string>& args) {
  std::string line(tool);
  for (const auto& arg : args) {
    line += '\t';
    // An argument with a tab or a line break must not pass for two arguments or two calls.
    for (const char c : arg) {
      // The backslash itself is escaped, so a tab (\t) and a real backslash followed by t (\\t)
      // stay distinct.
      if (c == '\\') line += "\\\\";
      else if (c == '\t') line += "\\t";
      else if (c == '\n') line += "\\n";
      else if (c == '\r') line += "\\r";
      else line += c;
    }
  }
  line += '\n';
  std::error_code ec;
  // Errors are ignored here; if the folder can't be made, the open below fails.
  std::filesystem::create_directories(standin_dir(), ec);
  // One append per line (the stream's buffer is written once, at close) keeps concurrent calls
  // from interleaving.
  std::FILE* log = platform::open_append_log(standin_dir() / "calls.log");
  // A log that can't be opened drops the call without any error.
  if (!log) return;
  std::setvbuf(log, nullptr, _IOFBF, line.size() + 1);
  std::fwrite(line.data(), 1, line.size(), log);
  std::fclose(log);
}

}  // namespace tessaline::standins
