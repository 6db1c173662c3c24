/*
 * Pure helpers for tunnel requests: reading the flavour word, taking the host out of a URL, and
 * building the Connect request that the install command sends.
 */
#include "tunnel_request.hpp"

namespace tessaline::desktop::commands {

protocol::Flavor flavor_from_argument(std::string_view flavor) {
  // Lower-casing only ASCII is enough here: no other character lower-cases to one of these
  // letters alone (U+0130 becomes "i" plus a combining dot).
  std::string lower(flavor);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "awg" || lower == "amneziawg" ? protocol::Flavor::Amnezia : protocol::Flavor::Standard;
}

std::optional<std::string> endpoint_host(std::string_view text) {
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  const std::string_view authority = text.substr(0, text.find_first_of("/?"));
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    // An unclosed bracket keeps the whole authority, bracket included, as the host. "[::1]:80"
    // gives "::1".
    const auto close = authority.find(']', 1);
    host = close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  } else {
    // Without brackets the host ends at the first colon, so "h:8443" gives "h", and ":80" leaves
    // nothing and returns none.
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

protocol::Request connect_request(std::string_view base_url, std::string wg_quick, std::string_view flavor,
                                  std::optional<std::string> name) {
  protocol::TunnelConfig tunnel;
  tunnel.flavor = flavor_from_argument(flavor);
  // Only an absent name takes the default; an empty name that is given is kept as it is.
  tunnel.name = name ? std::move(*name) : std::string(kDefaultTunnelName);
  tunnel.conf = std::move(wg_quick);
  tunnel.panel_host = endpoint_host(base_url);
  return protocol::request::Connect{std::move(tunnel)};
}

}  // namespace tessaline::desktop::commands
