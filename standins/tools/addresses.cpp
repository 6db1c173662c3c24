/*
 * Checks text as an IPv4 or IPv6 address with inet_pton, on a NUL-terminated copy, since a
 * string_view need not end in one.
 */
#include "addresses.hpp"

#include <arpa/inet.h>

#include <string>

namespace tessaline::standins {

bool is_ipv4(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool is_ipv6(std::string_view text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

}  // namespace tessaline::standins
