#include "killswitch/killswitch.hpp"

#include <string>

#include "killswitch/remote_ranges.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

std::string rule_argument() { return "name=" + std::string(kRuleName); }

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
std::vector<std::string> delete_args() { return {"advfirewall", "firewall", "delete", "rule", rule_argument()}; }

std::vector<std::string> add_args(const std::vector<asio::ip::address>& open) {
  std::vector<std::string> args{"advfirewall", "firewall",     "add",        "rule",       rule_argument(),
                                "dir=out",     "action=block", "enable=yes", "profile=any"};
  if (!open.empty()) args.push_back("remoteip=" + ranges_except(open));
  return args;
}

std::string joined(const std::vector<asio::ip::address>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address.to_string();
  return out;
}

}  // namespace

asio::awaitable<void> remove_kill_switch_rule(tools::ToolOptions options) {
  (void)co_await tools::run_tool("netsh", delete_args(), platform::ChildOutput::Inherit, options);
}

asio::awaitable<void> disable_kill_switch(tools::ToolOptions options) {
  logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "removing firewall block",
                     {logging::text("rule", kRuleName)});
  co_await remove_kill_switch_rule(options);
}

asio::awaitable<Result<void>> enable_kill_switch(std::vector<asio::ip::address> open, tools::ToolOptions options) {
  co_await remove_kill_switch_rule(options);
  if (!open.empty()) {
    logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "enabling firewall block",
                       {logging::text("rule", kRuleName), logging::display("except", joined(open))});
  } else {
    logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "enabling firewall block",
                       {logging::text("rule", kRuleName)});
  }
  const auto ran = co_await tools::run_tool("netsh", add_args(open), platform::ChildOutput::Inherit, options);
  if (!ran && tools::timed_out(ran.error())) co_return fail("netsh add rule failed: " + ran.error().message);
  if (!ran) co_return fail("spawn netsh: " + ran.error().message);
  if (!ran->status.success()) {
    co_return fail("netsh add rule failed: exit " + platform::exit_status_text(ran->status));
  }
  co_return Result<void>{};
}

}  // namespace tessaline::tunneld::killswitch
