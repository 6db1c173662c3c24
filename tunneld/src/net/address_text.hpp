#pragma once
// Strict address literals. The system parsers differ: Windows also takes "8.8.8" or "010.0.0.1"
// as IPv4 addresses, so the forms are checked here before the parser sees them.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <optional>
#include <string_view>

namespace tessaline::tunneld::net {

// Four decimal numbers 0-255 without leading zeros, separated by dots.
std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text);
// An IPv6 address literal without a zone.
bool is_ipv6_literal(std::string_view text);
// The IPv4 address of an IPv4-mapped IPv6 literal ("::ffff:192.0.2.10"); none for any other text.
std::optional<asio::ip::address_v4> mapped_ipv4(std::string_view text);
// Any of the three above as an address (a mapped one as its IPv4 address); none for other text.
std::optional<asio::ip::address> parse_address_literal(std::string_view text);

}  // namespace tessaline::tunneld::net
