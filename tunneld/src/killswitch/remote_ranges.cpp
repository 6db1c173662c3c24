#include "killswitch/remote_ranges.hpp"

namespace tessaline::tunneld::killswitch {

std::string ranges_except(asio::ip::address_v4 endpoint) {
  const auto value = endpoint.to_uint();
  std::string ranges;
  if (value > 0) ranges += "0.0.0.0-" + asio::ip::address_v4(value - 1).to_string() + ",";
  if (value < 0xffffffffu) ranges += asio::ip::address_v4(value + 1).to_string() + "-255.255.255.255,";
  return ranges + "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
}

}  // namespace tessaline::tunneld::killswitch
