#include "killswitch/killswitch.hpp"

#include <string>

#include "killswitch/remote_ranges.hpp"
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

std::string joined(const std::vector<asio::ip::address>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address.to_string();
  return out;
}

std::vector<std::string> add_args(std::string_view name, std::vector<std::string> conditions) {
  std::vector<std::string> args{"advfirewall", "firewall",     "add",        "rule",       name_argument(name),
                                "dir=out",     "action=block", "enable=yes", "profile=any"};
  args.insert(args.end(), conditions.begin(), conditions.end());
  return args;
}

std::vector<asio::ip::address> of_family(const std::vector<asio::ip::address>& addresses, bool v6) {
  std::vector<asio::ip::address> out;
  for (const auto& address : addresses) {
    if (address.is_v6() == v6) out.push_back(address);
  }
  return out;
}

// A block rule cannot be excepted by an allow rule, so "all but the tunnel's UDP to the
// endpoint" is several block rules under one name: every other address, then every other
// protocol and port to the endpoint.
std::vector<std::vector<std::string>> rule_conditions(const std::vector<asio::ip::address>& open,
                                                      std::optional<std::uint16_t> port) {
  if (open.empty()) return {{}};
  const std::string to_endpoint = "remoteip=" + joined(open);
  std::vector<std::vector<std::string>> rules{{"remoteip=" + ranges_except(open)}, {"protocol=tcp", to_endpoint}};
  if (port) rules.push_back({"protocol=udp", to_endpoint, "remoteport=" + ports_except(*port)});
  if (const auto v4 = of_family(open, false); !v4.empty()) rules.push_back({"protocol=icmpv4", "remoteip=" + joined(v4)});
  if (const auto v6 = of_family(open, true); !v6.empty()) rules.push_back({"protocol=icmpv6", "remoteip=" + joined(v6)});
  return rules;
}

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
  if (!shown->status.success()) co_return Result<void>{};
  co_return fail("netsh delete rule failed: exit " + platform::exit_status_text(ran->status));
}

asio::awaitable<Result<void>> KillSwitchRule::disable() {
  logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "removing firewall block",
                     {logging::text("rule", kRuleNames[0])});
  Result<void> outcome;
  for (const auto name : kRuleNames) {
    if (auto removed = co_await remove_kill_switch_rule(name, options_); !removed && outcome) outcome = removed;
  }
  co_return outcome;
}

asio::awaitable<Result<void>> KillSwitchRule::enable(std::vector<asio::ip::address> open,
                                                     std::optional<std::uint16_t> port) {
  const std::string_view name = kRuleNames[next_];
  if (!open.empty()) {
    logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "enabling firewall block",
                       {logging::text("rule", name), logging::display("except", joined(open))});
  } else {
    logging::log_event(logging::Level::Info, logging::kKillSwitchTarget, "enabling firewall block",
                       {logging::text("rule", name)});
  }
  for (auto& conditions : rule_conditions(open, port)) {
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
