/*
 * Parses address text strictly: dotted IPv4 with exactly four parts, IPv6 literals without zones,
 * and IPv4-mapped IPv6 turned into IPv4. The forms are checked by hand before asio's parser is
 * called.
 */
#include "net/address_text.hpp"

#include <asio/ip/address_v6.hpp>
#include <string>

namespace tessaline::tunneld::net {

std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto number = text.substr(0, dot);
    // Rejects a fifth part, an empty part as in "1..2.3", more than three digits, and a leading
    // zero as in "010".
    if (part == 4 || number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Fewer than four parts, as in "8.8.8", fail here.
  if (part != 4) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

bool is_ipv6_literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Only hex digits, colons and dots pass, so a zone such as "%eth0" is refused before parsing;
    // the scope check also requires zone 0.
    if (!hex && c != ':' && c != '.') return false;
  }
  asio::error_code error;
  const auto address = asio::ip::make_address_v6(std::string(text), error);
  return !error && address.scope_id() == 0;
}

std::optional<asio::ip::address_v4> mapped_ipv4(std::string_view text) {
  if (!is_ipv6_literal(text)) return std::nullopt;
  const auto address = asio::ip::make_address_v6(std::string(text));
  if (!address.is_v4_mapped()) return std::nullopt;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, address);
}

std::optional<asio::ip::address> parse_address_literal(std::string_view text) {
  if (const auto v4 = parse_dotted_ipv4(text)) return asio::ip::address(*v4);
  if (const auto mapped = mapped_ipv4(text)) return asio::ip::address(*mapped);
  if (is_ipv6_literal(text)) return asio::ip::address(asio::ip::make_address_v6(std::string(text)));
  return std::nullopt;
}

}  // namespace tessaline::tunneld::net
