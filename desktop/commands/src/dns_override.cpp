#include "dns_override.hpp"

#include <asio/ip/address.hpp>

#include <system_error>

#include "tessaline/desktop/api/unicode_text.hpp"

namespace tessaline::desktop::commands {
namespace {

std::string key_text(std::string_view line) {
  const std::string_view trimmed_left = [&] {
    std::string_view rest = line;
    // Only the leading side: the whole line is trimmed, then the right end is put back.
    const std::string_view both = api::trim_unicode(rest);
    if (both.empty()) return both;
    return rest.substr(static_cast<std::size_t>(both.data() - rest.data()));
  }();
  std::string key(trimmed_left);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A plain IPv4 or IPv6 literal; no zone ("%eth0") and nothing else.
bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  std::error_code error;
  (void)asio::ip::make_address(std::string(text), error);
  return !error;
}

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
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = last ? conf.size() : end + 1;

    const std::string key = key_text(line);
    if (key.empty()) {
      write(line);
    } else if (key.front() == '[') {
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
