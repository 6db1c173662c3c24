#pragma once
// The kill switch: a firewall rule that blocks outbound traffic. A new rule goes in under the
// name the old one does not hold before the old one is deleted, so the block never lapses.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "killswitch/block_rules.hpp"
#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::killswitch {

inline constexpr std::array<std::string_view, 2> kRuleNames{"Tessaline-KillSwitch", "Tessaline-KillSwitch-2"};
inline constexpr std::string_view kRuleName = kRuleNames[0];

// Deletes every rule of that name. No such rule is success; an error when netsh could not run,
// was ended at its limit, or failed while a rule of that name is still there.
asio::awaitable<Result<void>> remove_kill_switch_rule(std::string_view name, tools::ToolOptions options = {});

// The machine's rule, changed by one task at a time (the kill switch's owner).
class KillSwitchRule {
 public:
  explicit KillSwitchRule(tools::ToolOptions options = {}) : options_(std::move(options)) {}

  // INFO "removing firewall block", then both names are deleted, so a rule left between the
  // two steps of a replacement by an ended process goes too.
  asio::awaitable<Result<void>> disable();
  // A fresh block rule under the other name, then the old name deleted. It blocks everything but
  // what the opening leaves open (block_rules.hpp); with nothing open, it blocks all.
  asio::awaitable<Result<void>> enable(Opening opening);

 private:
  tools::ToolOptions options_;
  std::size_t next_ = 0;  // the name the next rule is added under
};

}  // namespace tessaline::tunneld::killswitch
