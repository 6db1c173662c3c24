/*
 * Checks a WireGuard or AmneziaWG configuration line by line and splits it into what a userspace
 * tunnel needs. parse_live_conf walks the text once, tracking the current section, the keys
 * already seen in it and whether the open peer has a PublicKey. Each key is looked up in kRules,
 * then checked against its section, the tunnel flavor and check_value, and finally handled by its
 * Kind. WireGuard keys are copied into setconf, Address and AllowedIPs become normalized addresses
 * and routes, MTU is stored, and DNS and AmneziaWG keys are only validated. The first error ends
 * the parse and is returned instead of a result, and rules about the whole file are checked after
 * the last line.
 */
#include "live_conf.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <set>
#include <sstream>

namespace tessaline::standins::live {
namespace {

// Works on views, so the result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on commas, trims each piece and drops empty ones: " a, ,b," gives {"a", "b"}. A blank
// value gives an empty list, which DNS rejects.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // After a trailing comma, start equals size. substr(size) is legal and yields an empty item,
  // which is dropped before the loop breaks.
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    const auto item = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Accepts only a match of the whole text: "12" passes, but "12x", " 12", "+12" and "" do not. A
// value out of T's range is reported by from_chars as an error and also fails.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Both bounds are inclusive: in_range("65535", 1, 65535) is true and "0" is false.
bool in_range(std::string_view text, std::int64_t low, std::int64_t high) {
  const auto value = number<std::int64_t>(text);
  return value && *value >= low && *value <= high;
}

// 32 bytes in standard base64: 43 characters and one "=".
bool is_key(std::string_view text) {
  // Characters 0 to 41 may be any base64 letter. Position 42 is checked only against kLast, so a
  // key whose unused low bits are set is refused.
  if (text.size() != 44 || text[43] != '=') return false;
  static constexpr std::string_view kLast = "AEIMQUYcgkosw048";  // the last character holds 4 bits
  for (std::size_t i = 0; i < 42; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return kLast.find(text[42]) != std::string_view::npos;
}

// inet_pton needs a NUL-terminated string, hence the copy. The 16-byte buffer fits either family.
bool is_ip(std::string_view text, bool* v6 = nullptr) {
  const std::string s(text);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    if (v6) *v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    if (v6) *v6 = true;
    return true;
  }
  return false;
}

// "host:port" or "[v6]:port"; the host is returned when it is an IP literal.
std::optional<std::optional<std::string>> endpoint_host(std::string_view value) {
  // rfind splits at the last colon. "[fd00::1]:51820" and a bare "fd00::1:51820" both give port
  // 51820 and host "fd00::1". An empty outer optional means malformed, and an empty inner one
  // means a host name.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos || !in_range(value.substr(colon + 1), 1, 65535)) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']';
      })) {
    return std::nullopt;
  }
  if (is_ip(host)) return std::optional<std::string>(std::string(host));
  // A host name is accepted, but it yields no IP literal, so parse_live_conf records no endpoint
  // host for it.
  return std::optional<std::string>{};
}

// H1..H4 are a 32-bit value or, in newer AmneziaWG versions, a range "low-high".
bool is_header_value(std::string_view text) {
  // Both bounds are trimmed, so "1 - 5" passes. "5-1" fails on low > high, and "-3" fails because
  // the part before the dash is empty.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return in_range(text, 0, 4294967295LL);
  const auto low = number<std::int64_t>(trim(text.substr(0, dash)));
  const auto high = number<std::int64_t>(trim(text.substr(dash + 1)));
  return low && high && *low >= 0 && *low <= *high && *high <= 4294967295LL;
}

enum class Section { None, Interface, Peer };

// Kind decides what parse_live_conf does with a value once it has been checked.
struct KeyRule {
  std::string_view name;
  Section section;
  enum Kind { SetConf, Address, Mtu, Dns, Amnezia } kind;
};

// check_value tests by exact name and lets unknown names pass. A new key therefore needs its own
// check there, and a new name starting with S or H would fall into those range checks.
constexpr KeyRule kRules[] = {
    {"PrivateKey", Section::Interface, KeyRule::SetConf},   {"ListenPort", Section::Interface, KeyRule::SetConf},
    {"FwMark", Section::Interface, KeyRule::SetConf},       {"Address", Section::Interface, KeyRule::Address},
    {"MTU", Section::Interface, KeyRule::Mtu},              {"DNS", Section::Interface, KeyRule::Dns},
    {"Jc", Section::Interface, KeyRule::Amnezia},           {"Jmin", Section::Interface, KeyRule::Amnezia},
    {"Jmax", Section::Interface, KeyRule::Amnezia},         {"S1", Section::Interface, KeyRule::Amnezia},
    {"S2", Section::Interface, KeyRule::Amnezia},           {"S3", Section::Interface, KeyRule::Amnezia},
    {"S4", Section::Interface, KeyRule::Amnezia},           {"H1", Section::Interface, KeyRule::Amnezia},
    {"H2", Section::Interface, KeyRule::Amnezia},           {"H3", Section::Interface, KeyRule::Amnezia},
    {"H4", Section::Interface, KeyRule::Amnezia},           {"I1", Section::Interface, KeyRule::Amnezia},
    {"I2", Section::Interface, KeyRule::Amnezia},           {"I3", Section::Interface, KeyRule::Amnezia},
    {"I4", Section::Interface, KeyRule::Amnezia},           {"I5", Section::Interface, KeyRule::Amnezia},
    {"PublicKey", Section::Peer, KeyRule::SetConf},         {"PresharedKey", Section::Peer, KeyRule::SetConf},
    {"AllowedIPs", Section::Peer, KeyRule::SetConf},        {"Endpoint", Section::Peer, KeyRule::SetConf},
    {"PersistentKeepalive", Section::Peer, KeyRule::SetConf},
};

// Keys that would run commands as root or take routing out of our hands.
constexpr std::string_view kRefused[] = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "Table"};

// Case-insensitive linear search: "privatekey" finds the PrivateKey rule, whose spelling is used
// from then on.
const KeyRule* find_rule(std::string_view key) {
  const std::string k = lower(key);
  for (const auto& rule : kRules) {
    if (lower(rule.name) == k) return &rule;
  }
  return nullptr;
}

// The value check of each key; an empty text means the value is fine.
std::string check_value(const KeyRule& rule, std::string_view value) {
  const std::string_view n = rule.name;
  if (n == "PrivateKey" || n == "PublicKey" || n == "PresharedKey") return is_key(value) ? "" : "is not a valid key";
  if (n == "ListenPort") return in_range(value, 0, 65535) ? "" : "is not a port number";
  // The ternary binds last, so either "off" in any case or a number from 0 to 4294967295 passes.
  if (n == "FwMark") return lower(value) == "off" || in_range(value, 0, 4294967295LL) ? "" : "is not a mark";
  if (n == "PersistentKeepalive")
    return lower(value) == "off" || in_range(value, 0, 65535) ? "" : "is not a number of seconds";
  if (n == "Endpoint") return endpoint_host(value) ? "" : "is not host:port";
  // 576 is the smallest datagram size every IPv4 host must accept.
  if (n == "MTU") return in_range(value, 576, 65535) ? "" : "is not an MTU";
  if (n == "Jc") return in_range(value, 0, 128) ? "" : "is out of range";
  if (n == "Jmin" || n == "Jmax") return in_range(value, 0, 1280) ? "" : "is out of range";
  // Among kRules only S1 to S4 start with S, and only H1 to H4 start with H.
  if (n.starts_with("S")) return in_range(value, 0, 1132) ? "" : "is out of range";
  if (n.starts_with("H")) return is_header_value(value) ? "" : "is not a 32-bit value or range";
  if (n == "AllowedIPs" || n == "Address") {
    for (const auto& item : split_list(value)) {
      if (!normalize_prefix(item)) return "is not a list of IP prefixes";
    }
    return "";
  }
  // DNS items are not parsed as addresses; the value only has to hold one non-blank item.
  if (n == "DNS") return split_list(value).empty() ? "is empty" : "";
  return "";
}

std::string line_error(int line, std::string_view key, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(key) + " " + std::string(what);
}

void add_route(std::vector<std::string>& routes, const std::string& prefix) {
  // A default route would fight the namespace's own; the halves win by being more specific.
  if (prefix == "0.0.0.0/0") {
    add_route(routes, "0.0.0.0/1");
    add_route(routes, "128.0.0.0/1");
  } else if (prefix == "::/0") {
    add_route(routes, "::/1");
    add_route(routes, "8000::/1");
  } else if (std::find(routes.begin(), routes.end(), prefix) == routes.end()) {
    routes.push_back(prefix);
  }
}

}  // namespace

std::optional<std::string> normalize_prefix(std::string_view text) {
  text = trim(text);
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  bool v6 = false;
  if (!is_ip(address, &v6)) return std::nullopt;
  const int max = v6 ? 128 : 32;
  if (slash == std::string_view::npos) return std::string(address) + "/" + std::to_string(max);
  if (!in_range(text.substr(slash + 1), 0, max)) return std::nullopt;
  return std::string(address) + "/" + std::string(text.substr(slash + 1));
}

// Meant for strings that have already passed is_ip or normalize_prefix: any colon means IPv6.
bool is_ipv6_prefix(std::string_view prefix) { return prefix.find(':') != std::string_view::npos; }

// 15 is the longest name the Linux kernel takes, since IFNAMSIZ is 16 with the terminator. '%' and
// non-printing characters are refused as well.
bool is_valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '%' || std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c));
  });
}

std::expected<LiveConf, std::string> parse_live_conf(std::string_view text, TunnelFlavor flavor) {
  LiveConf conf;
  Section section = Section::None;
  std::set<std::string> seen_in_section;
  bool has_private_key = false;
  int peers = 0;
  // Starts true so that end_peer finds nothing missing before the first [Peer]. Each [Peer] sets
  // it false until that peer's PublicKey appears.
  bool peer_has_key = true;
  std::optional<std::int64_t> jmin, jmax;
  std::set<std::string> headers;
  std::istringstream in{std::string(text)};
  std::string raw;
  int line_number = 0;
  // Runs when a section ends, at a new header or at the end of the text. peers then still holds
  // the number of the peer that lacks a key.
  const auto end_peer = [&]() -> std::string {
    if (section == Section::Peer && !peer_has_key) return "peer " + std::to_string(peers) + " has no PublicKey";
    return "";
  };
  while (std::getline(in, raw)) {
    ++line_number;
    std::string_view line = raw;
    // Everything from '#' on is dropped, even inside a value.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (auto missing = end_peer(); !missing.empty()) return std::unexpected(missing);
      // A header must be the whole trimmed line and is matched without regard to case: "[peer]"
      // passes, and "[Peer] x" or "[ Peer ]" is an unknown section.
      const std::string name = lower(line);
      if (name == "[interface]") {
        // Only one [Interface] is allowed, and it must come first: one after a [Peer] also fails
        // here, because section is no longer None.
        if (section != Section::None) return std::unexpected("line " + std::to_string(line_number) + ": a second [Interface]");
        section = Section::Interface;
        conf.setconf += "[Interface]\n";
      } else if (name == "[peer]") {
        section = Section::Peer;
        ++peers;
        peer_has_key = false;
        conf.setconf += "\n[Peer]\n";
      } else {
        return std::unexpected("line " + std::to_string(line_number) + ": unknown section");
      }
      // Duplicates are tracked per section, so each peer can carry its own PublicKey and Endpoint.
      seen_in_section.clear();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(line_number) + ": not a \"key = value\" line");
    }
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // Refused keys are matched before the unknown-key lookup, so they get their own message in the
    // canonical spelling.
    for (const auto refused : kRefused) {
      if (lower(key) == lower(refused)) {
        return std::unexpected(line_error(line_number, refused, "is not allowed: the tunnel runs no scripts and keeps the routing table"));
      }
    }
    const KeyRule* rule = find_rule(key);
    // At most 32 characters of an unknown key are echoed.
    if (!rule) return std::unexpected("line " + std::to_string(line_number) + ": unknown key " + std::string(key.substr(0, 32)));
    if (section == Section::None) return std::unexpected(line_error(line_number, rule->name, "is outside a section"));
    if (rule->section != section) {
      return std::unexpected(line_error(line_number, rule->name,
                                        section == Section::Peer ? "belongs to [Interface]" : "belongs to [Peer]"));
    }
    if (rule->kind == KeyRule::Amnezia && flavor != TunnelFlavor::Amnezia) {
      return std::unexpected(line_error(line_number, rule->name, "is an AmneziaWG key; this is a WireGuard tunnel"));
    }
    if (value.empty()) return std::unexpected(line_error(line_number, rule->name, "has no value"));
    const bool list_key = rule->name == "AllowedIPs" || rule->name == "Address" || rule->name == "DNS";
    // AllowedIPs, Address and DNS may repeat and their items add up; any other key may appear once
    // per section.
    if (!list_key && !seen_in_section.insert(std::string(rule->name)).second) {
      return std::unexpected(line_error(line_number, rule->name, "appears twice"));
    }
    // Every value is checked before the switch, which is why the dereferences of normalize_prefix,
    // endpoint_host and number below cannot be empty.
    if (const auto bad = check_value(*rule, value); !bad.empty()) {
      return std::unexpected(line_error(line_number, rule->name, bad));
    }
    switch (rule->kind) {
      case KeyRule::SetConf:
        // The key is written in its canonical spelling, so "publickey = ..." reaches wg as
        // "PublicKey = ...".
        conf.setconf += std::string(rule->name) + " = " + std::string(value) + "\n";
        if (rule->name == "PrivateKey") has_private_key = true;
        if (rule->name == "PublicKey") peer_has_key = true;
        if (rule->name == "AllowedIPs") {
          for (const auto& item : split_list(value)) add_route(conf.routes, *normalize_prefix(item));
        }
        if (rule->name == "Endpoint") {
          if (auto host = *endpoint_host(value)) conf.endpoint_hosts.push_back(*host);
        }
        break;
      case KeyRule::Address:
        for (const auto& item : split_list(value)) conf.addresses.push_back(*normalize_prefix(item));
        break;
      case KeyRule::Mtu:
        // Fits an int because check_value allowed only 576 to 65535.
        conf.mtu = *number<int>(value);
        break;
      case KeyRule::Dns:
        break;  // the adapter's DNS servers are set by the tunnel service, not by the tunnel
      case KeyRule::Amnezia:
        if (rule->name == "Jmin") jmin = number<std::int64_t>(value);
        if (rule->name == "Jmax") jmax = number<std::int64_t>(value);
        // H1 to H4 must differ from one another, compared as the text was written.
        if (rule->name.starts_with("H") && !headers.insert(std::string(value)).second) {
          return std::unexpected(line_error(line_number, rule->name, "repeats another header value"));
        }
        break;  // checked, then left out: no AmneziaWG implementation runs here
    }
  }
  // The last peer has no following header, so its key is checked here.
  if (auto missing = end_peer(); !missing.empty()) return std::unexpected(missing);
  if (section == Section::None) return std::unexpected("no [Interface] section");
  if (!has_private_key) return std::unexpected("[Interface] has no PrivateKey");
  if (conf.addresses.empty()) return std::unexpected("[Interface] has no Address");
  // Only checked when both keys are given; equal values pass.
  if (jmin && jmax && *jmin > *jmax) return std::unexpected("Jmin is greater than Jmax");
  return conf;
}

}  // namespace tessaline::standins::live
