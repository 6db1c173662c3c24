#pragma once
// The kill switch: one firewall rule that blocks outbound traffic.

#include <asio/awaitable.hpp>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::killswitch {

inline constexpr std::string_view kRuleName = "Tessaline-KillSwitch";

// Deletes the rule; every outcome is ignored.
asio::awaitable<void> remove_kill_switch_rule();
// INFO "removing firewall block", then the removal.
asio::awaitable<void> disable_kill_switch();
// Replaces the rule by a fresh block rule.
asio::awaitable<Result<void>> enable_kill_switch();

}  // namespace tessaline::tunneld::killswitch
