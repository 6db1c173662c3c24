#pragma once
// The kill switch: one firewall rule that blocks outbound traffic.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <vector>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::killswitch {

inline constexpr std::string_view kRuleName = "Tessaline-KillSwitch";

// Deletes the rule; every outcome is ignored.
asio::awaitable<void> remove_kill_switch_rule(tools::ToolOptions options = {});
// INFO "removing firewall block", then the removal.
asio::awaitable<void> disable_kill_switch(tools::ToolOptions options = {});
// Replaces the rule by a fresh block rule. With open addresses (a tunnel's endpoint while it is
// being set up, IPv4 or IPv6), the rule blocks every address but those; without, it blocks all.
asio::awaitable<Result<void>> enable_kill_switch(std::vector<asio::ip::address> open,
                                                 tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::killswitch
