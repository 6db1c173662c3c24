/*
 * Rewrites the DNS setting of a tunnel configuration and checks that a DNS value is a
 * comma-separated list of IP literals. apply_dns_override walks the text line by line, classifying
 * each line by its lower-cased, left-trimmed start. Section headers track whether [Interface] is
 * open, DNS lines inside it are replaced, and an Address line there lets a DNS line be added when
 * the section ends. The literal checks are syntax tests only; nothing is resolved.
 */
#include "dns_override.hpp"


#include "tessaline/desktop/api/unicode_text.hpp"

namespace tessaline::desktop::commands {
namespace {

// Lower-cases only ASCII letters and keeps right-hand blanks, so "  DNS = x" gives "dns = x" and a
// blank line gives an empty key.
std::string key_text(std::string_view line) {
  const std::string_view trimmed_left = [&] {
    std::string_view rest = line;
    // Only the leading side: the whole line is trimmed, then the right end is put back.
    const std::string_view both = api::trim_unicode(rest);
    if (both.empty()) return both;
    // both.data() - rest.data() is how many leading characters the trim removed.
    return rest.substr(static_cast<std::size_t>(both.data() - rest.data()));
  }();
  std::string key(trimmed_left);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Four decimal parts of at most 255, without leading zeros (as inet_pton reads them; the Windows
// parser would also take shortened and octal forms).
bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Rejects empty parts, more than three digits and leading zeros, e.g. "01" or the empty part
    // in "1..2".
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    // A fifth part fails here, e.g. 1.2.3.4.5.
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

// Groups of one to four hex digits, at most one "::", optionally ending in an IPv4 literal; no zone.
bool is_ipv6_literal(std::string_view text) {
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  int groups = 0;
  bool gap = false;
  if (text.starts_with("::")) {
    gap = true;
    text.remove_prefix(2);
    if (text.empty()) return true;
  } else if (text.starts_with(":")) {
    return false;
  }
  for (;;) {
    const auto colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    // A last group containing a dot must be an IPv4 literal and counts as two groups, e.g.
    // ::ffff:1.2.3.4.
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!is_ipv4_literal(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (const char c : group) {
      if (!is_hex(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // A colon right after a separator is the one allowed "::"; a second one fails, and so does a
    // single trailing colon.
    if (text.starts_with(":")) {
      if (gap) return false;
      gap = true;
      text.remove_prefix(1);
      if (text.empty()) break;
    } else if (text.empty()) {
      return false;
    }
  }
  // With a gap at least one group is compressed, so seven or fewer remain; without a gap all eight
  // must be present, e.g. 1:2:3:4:5:6:7:8.
  return gap ? groups <= 7 : groups == 8;
}

bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

}  // namespace

std::string apply_dns_override(std::string_view conf, std::string_view dns) {
  std::string out;
  out.reserve(conf.size() + 32);
  const auto write = [&out](std::string_view line) {
    out += line;
    out += '\n';
  };
  const auto write_dns = [&] {
    out += "DNS = ";
    out += dns;
    out += '\n';
  };
  bool inside_interface = false, dns_written = false, address_seen = false;
  std::size_t start = 0;
  while (start < conf.size()) {
    std::size_t end = conf.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = conf.size();
    std::string_view line = conf.substr(start, end - start);
    // A CR is dropped only before an LF, so the final unterminated line keeps it; every written
    // line ends in a plain LF.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = last ? conf.size() : end + 1;

    const std::string key = key_text(line);
    if (key.empty()) {
      write(line);
    } else if (key.front() == '[') {
      // Leaving [Interface] adds the DNS line at its end when it had an Address and no DNS line
      // yet.
      if (inside_interface && !dns_written && address_seen) {
        write_dns();
        dns_written = true;
      }
      inside_interface = key == "[interface]";
      write(line);
    } else if (inside_interface && key.starts_with("dns")) {
      write_dns();
      dns_written = true;
    } else if (inside_interface && key.starts_with("address")) {
      address_seen = true;
      write(line);
    } else {
      write(line);
    }
  }
  // Covers an [Interface] section that runs to the end of the text.
  if (inside_interface && !dns_written && address_seen) write_dns();
  return out;
}

bool is_dns_server_list(std::string_view dns) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = dns.find(',', start);
    std::string_view item = dns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!is_ip_literal(item)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace tessaline::desktop::commands
