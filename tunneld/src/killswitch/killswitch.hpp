#pragma once
// The kill switch: one firewall rule that blocks outbound traffic.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <optional>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::killswitch {

inline constexpr std::string_view kRuleName = "Tessaline-KillSwitch";

// Deletes the rule; every outcome is ignored.
asio::awaitable<void> remove_kill_switch_rule(tools::ToolOptions options = {});
// INFO "removing firewall block", then the removal.
asio::awaitable<void> disable_kill_switch(tools::ToolOptions options = {});
// Replaces the rule by a fresh block rule. With an endpoint (a tunnel is being set up), the rule
// blocks every address but that one; without, it blocks all.
asio::awaitable<Result<void>> enable_kill_switch(std::optional<asio::ip::address_v4> endpoint,
                                                 tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::killswitch
