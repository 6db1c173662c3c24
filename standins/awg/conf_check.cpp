/*
 * Checks configuration text line by line in one pass while tracking the current section. A line
 * without '=' or a malformed number setting returns at once. A peer missing a key is noted when
 * that peer's section closes, and only the first such problem is kept. After the last line, the
 * file-wide rules are checked in order: interface present, private key set, at least one peer.
 */
#include "conf_check.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace tessaline::standins::awg {
namespace {

// Only spaces, tabs and CR are trimmed, so CRLF lines parse like LF lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ASCII-only lowercasing, so section names and keys match regardless of case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only plain digits fitting unsigned 32 bits pass. "4294967295" passes, while "4294967296" (out of
// range), "-1", "+1" and "1.5" fail, because the parse must consume the whole value.
bool whole_number(std::string_view value) {
  std::uint32_t parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  return !value.empty() && ec == std::errc{} && end == value.data() + value.size();
}

constexpr std::array<std::string_view, 9> kNumberKeys{"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};

struct PeerSeen {
  bool public_key = false;
  bool endpoint = false;
};

}  // namespace

std::string configuration_problem(std::string_view conf) {
  enum class Section { None, Interface, Peer, Other } section = Section::None;
  bool interface_seen = false;
  bool private_key = false;
  int peers = 0;
  PeerSeen peer;
  std::string problem;
  // Runs when a new section starts and after the last line. PublicKey is checked before Endpoint,
  // and a problem already recorded is never overwritten.
  auto close_peer = [&] {
    if (section == Section::Peer && problem.empty()) {
      if (!peer.public_key) problem = "a [Peer] has no PublicKey";
      else if (!peer.endpoint) problem = "a [Peer] has no Endpoint";
    }
  };
  while (!conf.empty()) {
    const auto lf = conf.find('\n');
    std::string_view line = conf.substr(0, lf);
    conf = lf == std::string_view::npos ? std::string_view{} : conf.substr(lf + 1);
    // '#' starts a comment anywhere on the line, including inside a value.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // The bracketed name is trimmed and lowercased. Unknown sections become Other, and their keys
    // are ignored.
    if (line.front() == '[' && line.back() == ']') {
      close_peer();
      const std::string name = lower(trim(line.substr(1, line.size() - 2)));
      if (name == "interface") {
        section = Section::Interface;
        interface_seen = true;
      } else if (name == "peer") {
        section = Section::Peer;
        peer = {};
        ++peers;
      } else {
        section = Section::Other;
      }
      continue;
    }
    const auto eq = line.find('=');
    // A non-empty line without '=' fails in any section, including before the first section.
    if (eq == std::string_view::npos) return "a line is not key = value";
    const std::string key = lower(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (section == Section::Interface) {
      // A PrivateKey with an empty value does not count.
      if (key == "privatekey" && !value.empty()) private_key = true;
      // Number settings are checked only in [Interface], and a key that appears twice is checked
      // each time.
      for (const auto number_key : kNumberKeys) {
        if (key == number_key && !whole_number(value)) return "the setting " + key + " is not a whole number";
      }
    } else if (section == Section::Peer) {
      if (key == "publickey" && !value.empty()) peer.public_key = true;
      if (key == "endpoint" && !value.empty()) peer.endpoint = true;
    }
  }
  close_peer();
  if (!problem.empty()) return problem;
  if (!interface_seen) return "no [Interface] section";
  if (!private_key) return "the [Interface] has no PrivateKey";
  if (peers == 0) return "no [Peer] section";
  return {};
}

}  // namespace tessaline::standins::awg
