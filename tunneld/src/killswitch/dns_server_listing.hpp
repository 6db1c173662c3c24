#pragma once
// The machine's DNS servers as the kill switch lets them through while a tunnel's endpoint host
// is looked up: the query that lists them and the reading of its answer.

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tunneld::killswitch {

// Prints one "<adapter alias><TAB><address>" line per DNS server of each adapter, IPv4 and IPv6.
inline constexpr std::string_view kDnsServerQuery =
    "Get-DnsClientServerAddress | ForEach-Object { $alias = $_.InterfaceAlias; "
    "$_.ServerAddresses | ForEach-Object { $alias + \"`t\" + $_ } }";

// The servers of the listing, in its order without repeats, leaving out the adapters named in
// `own_adapters` (the tunnels', compared without regard to ASCII case), lines that are not an
// address literal, and addresses a query cannot be sent to outside the machine: unspecified,
// loopback (never filtered by the rule anyway), multicast and 255.255.255.255.
std::vector<asio::ip::address> read_dns_server_listing(std::string_view listing,
                                                       const std::vector<std::string>& own_adapters);

}  // namespace tessaline::tunneld::killswitch
