#pragma once
// Forcing a connected tunnel's DNS servers for all names.

#include <asio/awaitable.hpp>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::dns {

// Sets the configuration's DNS servers on the tunnel's adapter and adds the name-resolution rule.
// Fails only when the configuration file cannot be read.
asio::awaitable<Result<void>> apply_dns(std::string name);

// Removes every name-resolution rule an earlier run left behind; outcome ignored.
asio::awaitable<void> clear_nrpt_rules();

}  // namespace tessaline::tunneld::dns
