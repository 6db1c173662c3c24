/*
 * Turns request text into a tunnel name and pulls the endpoint out of a configuration's text.
 * endpoint_of finds the first endpoint line, split_endpoint cuts its value into host and port, and
 * names_a_host and endpoint_host build on those two.
 */
#include "engine/names.hpp"

#include <charconv>

#include "net/address_text.hpp"
#include "wg/lines.hpp"
#include "wg/text.hpp"

namespace tessaline::tunneld {

std::string sanitize_tunnel_name(std::string_view name) {
  // Work on characters, not bytes: a non-ASCII character counts once.
  std::string mapped;
  // Each decoded code point becomes exactly one character: capitals are lowered, letters and
  // digits kept, anything else becomes a hyphen. For example, "Café 1" maps to "caf--1".
  while (!name.empty()) {
    const auto [cp, length] = text::decode_utf8(name);
    name.remove_prefix(length);
    if (cp >= 'A' && cp <= 'Z')
      mapped += static_cast<char>(cp - 'A' + 'a');
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
      mapped += static_cast<char>(cp);
    else
      mapped += '-';
  }
  // Leading and trailing hyphens are dropped, and runs of hyphens collapse to one, so "caf--1"
  // becomes "caf-1". Input with no letter or digit gives "tunnel".
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "tunnel";
  const auto last = mapped.find_last_not_of('-');
  std::string result;
  for (std::size_t i = first; i <= last; ++i) {
    if (mapped[i] == '-' && result.ends_with('-')) continue;
    result += mapped[i];
  }
  if (result.size() > 15) result.resize(15);
  return result;
}

std::optional<std::string> endpoint_of(std::string_view conf) {
  for (std::string_view raw : wg::split_lines(conf)) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.size() < 8) continue;
    bool starts = true;
    // Compares the first eight characters with "endpoint", ignoring case. The '=' is then looked
    // up anywhere in the line, so spaces before it are allowed.
    for (std::size_t i = 0; i < 8; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "endpoint"[i]) starts = false;
    }
    const auto eq = line.find('=');
    if (!starts || eq == std::string_view::npos) continue;
    return std::string(text::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

namespace {
std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters ("80x"), a sign, 0 and anything above 65535.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}
}  // namespace

EndpointParts split_endpoint(std::string_view value) {
  // "[::1]:51820" gives host "::1" and port 51820. A bracket not followed by ':' gives no port.
  if (value.starts_with('[')) {
    const auto close = value.find(']', 1);
    if (close != std::string_view::npos) {
      const auto rest = value.substr(close + 1);
      return {std::string(value.substr(1, close - 1)),
              rest.starts_with(':') ? port_of(rest.substr(1)) : std::nullopt};
    }
  }
  const auto colon = value.rfind(':');
  // Only a single colon splits off a port. "fe80::1" has two, so it is kept whole as the host,
  // with no port.
  if (colon != std::string_view::npos && value.substr(0, colon).find(':') == std::string_view::npos) {
    return {std::string(value.substr(0, colon)), port_of(value.substr(colon + 1))};
  }
  return {std::string(value), std::nullopt};
}

bool names_a_host(std::string_view endpoint) {
  const auto host = split_endpoint(endpoint).host;
  // An empty host, or one that parses as an address literal, does not count as a name.
  return !host.empty() && !net::parse_address_literal(host);
}

std::optional<std::string> endpoint_host(std::string_view conf) {
  const auto endpoint = endpoint_of(conf);
  if (!endpoint) return std::nullopt;
  return split_endpoint(*endpoint).host;
}

}  // namespace tessaline::tunneld
