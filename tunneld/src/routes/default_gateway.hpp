#pragma once
// Reading the IPv4 default gateway out of the route tool's listing.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::tunneld::routes {

// The gateway column of the first line "0.0.0.0 0.0.0.0 <IPv4 address other than 0.0.0.0> ...":
// half routes, other destinations and "On-link" gateways are passed over.
std::optional<std::string> find_default_gateway(std::string_view listing);

}  // namespace tessaline::tunneld::routes
