#include "killswitch/killswitch.hpp"

#include <string>

#include "tessaline/platform/process.hpp"
#include "tool_limits.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

constexpr std::string_view kKillSwitchTarget = "tessaline_tunneld::killswitch";

std::string rule_argument() { return "name=" + std::string(kRuleName); }

}  // namespace

asio::awaitable<void> remove_kill_switch_rule() {
  const auto netsh = platform::find_tool("netsh");
  if (!netsh) co_return;
  platform::ProcessSpec spec;
  spec.program = *netsh;
  spec.args = {"advfirewall", "firewall", "delete", "rule", rule_argument()};
  spec.time_limit = kToolLimit;
  (void)co_await platform::run_process(std::move(spec));
}

asio::awaitable<void> disable_kill_switch() {
  logging::log_event(logging::Level::Info, kKillSwitchTarget, "removing firewall block",
                     {logging::text("rule", kRuleName)});
  co_await remove_kill_switch_rule();
}

asio::awaitable<Result<void>> enable_kill_switch() {
  co_await remove_kill_switch_rule();
  logging::log_event(logging::Level::Info, kKillSwitchTarget, "enabling firewall block",
                     {logging::text("rule", kRuleName)});
  const auto netsh = platform::find_tool("netsh");
  if (!netsh) co_return fail("spawn netsh: " + netsh.error().message);
  platform::ProcessSpec spec;
  spec.program = *netsh;
  spec.args = {"advfirewall", "firewall",     "add",        "rule",       rule_argument(),
               "dir=out",     "action=block", "enable=yes", "profile=any"};
  spec.time_limit = kToolLimit;
  const auto ran = co_await platform::run_process(std::move(spec));
  if (!ran && ran.error().message.starts_with(kTimedOutText)) co_return fail("netsh add rule failed: " + ran.error().message);
  if (!ran) co_return fail("spawn netsh: " + ran.error().message);
  if (!ran->status.success()) co_return fail("netsh add rule failed: exit " + platform::exit_status_text(ran->status));
  co_return Result<void>{};
}

}  // namespace tessaline::tunneld::killswitch
