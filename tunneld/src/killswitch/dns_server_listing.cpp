/*
 * Reads the tab-separated listing that kDnsServerQuery prints into a list of distinct DNS server
 * addresses. Lines are read one at a time and split at their last tab. Lines of the tunnels' own
 * adapters, lines without a tab or without a readable address, and addresses no query can reach
 * outside the machine are dropped.
 */
#include "killswitch/dns_server_listing.hpp"

#include <algorithm>

#include "net/address_text.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

// Also strips '\r', since lines are split only at '\n' and may end in CRLF.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Case folding covers A-Z only: other bytes must match exactly, and names of different lengths
// never match.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool unusable(const asio::ip::address& address) {
  if (address.is_v4()) return address.is_unspecified() || address.is_loopback() || address.is_multicast() ||
                              address.to_v4() == asio::ip::address_v4::broadcast();
  return address.is_unspecified() || address.is_loopback() || address.is_multicast();
}

}  // namespace

std::vector<asio::ip::address> read_dns_server_listing(std::string_view listing,
                                                       const std::vector<std::string>& own_adapters) {
  std::vector<asio::ip::address> servers;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    // The last tab, so an alias that holds a tab itself stays whole.
    const auto tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view alias = line.substr(0, tab);
    // Aliases are not trimmed before the comparison, so a stray space makes a name differ.
    if (std::any_of(own_adapters.begin(), own_adapters.end(), [&](const auto& own) { return same_name(own, alias); })) {
      continue;
    }
    const auto address = net::parse_address_literal(trimmed(line.substr(tab + 1)));
    if (!address || unusable(*address)) continue;
    // A server listed under several adapters is kept once, where it first appears.
    if (std::find(servers.begin(), servers.end(), *address) == servers.end()) servers.push_back(*address);
  }
  return servers;
}

}  // namespace tessaline::tunneld::killswitch
