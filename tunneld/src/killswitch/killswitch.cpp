/*
 * Keeps the outbound block rule current by running netsh. A removal deletes a rule by name and, if
 * the delete fails, asks netsh to show the rule, to tell a missing rule from a real failure.
 * Enabling adds every condition set under the name in next_, flips next_, then removes the other
 * name, so the old rule goes only after the new one is in place. Disabling removes both names.
 */
#include "killswitch/killswitch.hpp"

#include <string>

#include "log/log.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

std::string name_argument(std::string_view name) { return "name=" + std::string(name); }

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
std::vector<std::string> delete_args(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", name_argument(name)};
}
std::vector<std::string> show_args(std::string_view name) {
  return {"advfirewall", "firewall", "show", "rule", name_argument(name)};
}

// Every rule part is an enabled outbound block for all profiles; the caller's conditions are
// appended after these fixed arguments.
std::vector<std::string> add_args(std::string_view name, std::vector<std::string> conditions) {
  std::vector<std::string> args{"advfirewall", "firewall",     "add",        "rule",       name_argument(name),
                                "dir=out",     "action=block", "enable=yes", "profile=any"};
  args.insert(args.end(), conditions.begin(), conditions.end());
  return args;
}

// Picks one of four field lists, so an empty endpoint or DNS list is left off the line instead of
// written as an empty value.
void log_enabling(std::string_view name, const Opening& opening) {
  constexpr auto level = logging::Level::Info;
  constexpr auto target = logging::kKillSwitchTarget;
  constexpr std::string_view message = "enabling firewall block";
  const auto rule = logging::text("rule", name);
  const auto except = logging::display("except", joined(opening.endpoint));
  const auto dns = logging::display("dns", joined(opening.dns_servers));
  const bool endpoint_open = !opening.endpoint.empty();
  const bool dns_open = !opening.dns_servers.empty();
  if (endpoint_open && dns_open) return logging::log_event(level, target, message, {rule, except, dns});
  if (endpoint_open) return logging::log_event(level, target, message, {rule, except});
  if (dns_open) return logging::log_event(level, target, message, {rule, dns});
  logging::log_event(level, target, message, {rule});
}

// A run ended at its time limit is reported under the step's own name; any other failure to run is
// reported as a failure to start netsh.
Error run_error(std::string_view step, const Error& error) {
  if (tools::timed_out(error)) return Error{std::string(step) + " failed: " + error.message};
  return Error{"spawn netsh: " + error.message};
}

}  // namespace

asio::awaitable<Result<void>> remove_kill_switch_rule(std::string_view name, tools::ToolOptions options) {
  const auto ran = co_await tools::run_tool("netsh", delete_args(name), platform::ChildOutput::Inherit, options);
  if (!ran) co_return std::unexpected(run_error("netsh delete rule", ran.error()));
  if (ran->status.success()) co_return Result<void>{};
  // netsh also fails when there is no such rule, which is what a removal wants.
  const auto shown = co_await tools::run_tool("netsh", show_args(name), platform::ChildOutput::Capture, options);
  if (!shown) co_return std::unexpected(run_error("netsh show rule", shown.error()));
  // The show step failing means netsh knows no rule of that name, so the earlier delete failure
  // counts as success.
  if (!shown->status.success()) co_return Result<void>{};
  co_return fail("netsh delete rule failed: exit " + platform::exit_status_text(ran->status));
}

asio::awaitable<Result<void>> KillSwitchRule::disable() {
  logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "removing firewall block",
                     {logging::text("rule", kRuleNames[0])});
  // Starts as success and keeps only the first error, while the loop still tries both names.
  Result<void> outcome;
  for (const auto name : kRuleNames) {
    if (auto removed = co_await remove_kill_switch_rule(name, options_); !removed && outcome) outcome = removed;
  }
  co_return outcome;
}

asio::awaitable<Result<void>> KillSwitchRule::enable(Opening opening) {
  const std::string_view name = kRuleNames[next_];
  log_enabling(name, opening);
  // Each condition set from rule_conditions becomes one netsh add under the same name, moved into
  // that call's argument list.
  for (auto& conditions : rule_conditions(opening)) {
    const auto ran = co_await tools::run_tool("netsh", add_args(name, std::move(conditions)),
                                              platform::ChildOutput::Inherit, options_);
    Result<void> added;
    if (!ran) {
      added = std::unexpected(run_error("netsh add rule", ran.error()));
    } else if (!ran->status.success()) {
      added = fail("netsh add rule failed: exit " + platform::exit_status_text(ran->status));
    }
    if (!added) {
      // The old rule still blocks; a part of the new one must not stay behind.
      (void)co_await remove_kill_switch_rule(name, options_);
      co_return added;
    }
  }
  // The new rule blocks from now on; the old one may go.
  next_ = 1 - next_;
  co_return co_await remove_kill_switch_rule(kRuleNames[next_], options_);
}

}  // namespace tessaline::tunneld::killswitch
