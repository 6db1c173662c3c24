// The kill-switch rule's one owner, with a fake rule whose steps take their time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/kill_switch_owner.hpp"
#include "engine_log_capture.hpp"

namespace tessaline::tunneld {
namespace {

using namespace std::chrono_literals;
using protocol::TunnelState;

// The machine's rule as the fake tool steps leave it: "none", "block all" or "block except ...".
class FakeRule final : public TunnelOps {
 public:
  // How long each rule-changing step waits before its rule takes effect; zero makes steps finish
  // almost at once.
  std::chrono::milliseconds step_time{0};
  // How long each name look-up waits before it answers; used to outlast the owner's look-up limit
  // or to let a newer state arrive during a look-up.
  std::chrono::milliseconds lookup_time{0};
  // Lowered once for each failing removal; while it is above zero, a removal leaves the rule as it
  // was and reports a time-out.
  std::atomic<int> remove_failures{0};  // removals that fail before one succeeds
  // While set, every add fails with this message and leaves the rule "none". It is taken under the
  // mutex because io threads read it while the test thread changes it.
  void set_add_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    add_error_ = std::move(error);
  }  // removals that fail before one succeeds
  // Extra addresses for a host name, returned by look-ups after any literal address; filled before
  // an owner starts.
  std::map<std::string, std::vector<std::string>> hosts;

  // Copied under the mutex so a test thread can read the rule while a step on an io thread writes
  // it.
  std::string rule() const {
    std::lock_guard lock(mutex_);
    return rule_;
  }
  int steps() const { return steps_; }
  // Highest number of steps seen running together; the owner must keep it at one.
  int most_at_once() const { return most_at_once_; }
  std::vector<std::string> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  // Records the name and waits lookup_time. It then answers with the name itself when it parses as
  // an address, followed by the addresses listed for it in hosts; an unknown name that is not a
  // literal answers empty.
  asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint(std::string host) override {
    {
      std::lock_guard lock(mutex_);
      lookups_.push_back(host);
    }
    co_await sleep(lookup_time);
    std::vector<asio::ip::address> found;
    asio::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) found.push_back(literal);
    for (const auto& text : hosts[host]) found.push_back(asio::ip::make_address(text));
    co_return found;
  }
  // Always an empty server list.
  asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers() override {
    co_return std::vector<asio::ip::address>{};
  }
  // Builds the fake's text for the opening. Two addresses A and B with a port P give "block except
  // A B udp P"; no addresses give "block all".
  asio::awaitable<Result<void>> enable_kill_switch(killswitch::Opening opening) override {
    const auto& open = opening.endpoint;
    std::string rule = open.empty() ? "block all" : "block except";
    for (const auto& address : open) rule += " " + address.to_string();
    if (!open.empty() && opening.port) rule += " udp " + std::to_string(*opening.port);
    // The error is read once under the lock, so one call decides on a single value even if the
    // test changes it during the step.
    std::optional<std::string> add_error;
    {
      std::lock_guard lock(mutex_);
      add_error = add_error_;
    }
    // A failed add still takes a full step but leaves no rule at all, which the error test expects
    // the owner to notice and try again.
    if (add_error) rule = "none";
    co_await step(rule);
    if (add_error) co_return fail(*add_error);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> disable_kill_switch() override {
    // While failures remain, the step writes back the current rule unchanged, so the machine keeps
    // whatever block it had and the owner gets an error.
    if (remove_failures > 0) {
      --remove_failures;
      const std::string left = rule();  // a named value: GCC 12 destroys a temporary in a co_await twice
      co_await step(left);
      co_return fail("netsh delete rule failed: timed out after 10 s");
    }
    // A removal that succeeds always leaves "none", whatever rule was there.
    const std::string none = "none";
    co_await step(none);
    co_return Result<void>{};
  }

  // Not used by the owner.
  asio::awaitable<Result<void>> install_tunnel(std::string, protocol::Flavor, std::string) override { co_return fail("-"); }
  asio::awaitable<Result<void>> uninstall_tunnel(std::string, protocol::Flavor) override { co_return fail("-"); }
  asio::awaitable<std::optional<wg::PeerStats>> peer_dump(std::string, protocol::Flavor) override { co_return std::nullopt; }
  asio::awaitable<bool> tunnel_service_down(std::string, protocol::Flavor) override { co_return false; }
  Result<std::string> read_tunnel_conf(std::string) override { return fail("-"); }
  asio::awaitable<std::optional<Ipv4>> resolve_ipv4(std::string) override { co_return std::nullopt; }
  asio::awaitable<routes::HostRouteResult> add_endpoint_route(Ipv4) override {
    co_return std::unexpected(routes::HostRouteError{"-"});
  }
  asio::awaitable<void> remove_endpoint_route(routes::HostRoute) override { co_return; }
  asio::awaitable<Result<void>> apply_dns(std::string, std::function<bool()>) override { co_return fail("-"); }
  asio::awaitable<void> clear_nrpt_rules() override { co_return; }
  asio::awaitable<Result<void>> remove_dns_rule(std::string) override { co_return Result<void>{}; }

 private:
  // Waits on a timer bound to the caller's executor, so cancelling the coroutine ends the wait
  // with an exception instead of holding a thread.
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The rule changes at the end of the step, as a tool's does when it exits. A step that is
  // cancelled (its tool ended) changes nothing and has ended when the cancellation returns.
  asio::awaitable<void> step(std::string rule) {
    // Counts the steps in progress and raises most_at_once_ to that count. When
    // compare_exchange_weak fails it reloads most, so the loop ends once the stored maximum is at
    // least now.
    const int now = ++at_once_;
    for (int most = most_at_once_; now > most && !most_at_once_.compare_exchange_weak(most, now);) {
    }
    // Lowers the running count on every exit, including when the timer wait throws on cancellation
    // and the assignment below is skipped.
    struct Ended {
      std::atomic<int>& at_once;
      ~Ended() { --at_once; }
    } ended{at_once_};
    co_await sleep(step_time);
    {
      std::lock_guard lock(mutex_);
      rule_ = std::move(rule);
    }
    // Counts only the steps that ran to the end.
    ++steps_;
  }

  // Guards rule_, add_error_ and lookups_; the counters are atomics and are read without it.
  mutable std::mutex mutex_;
  // A starting value the fake never writes, so a test can tell that the owner's first reconcile
  // reached the machine.
  std::string rule_ = "unknown";
  std::optional<std::string> add_error_;
  std::vector<std::string> lookups_;
  std::atomic<int> steps_{0};
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
};

// Runs one io_context on two threads, so owner work and fake steps could overlap unless the owner
// keeps them one at a time.
class KillSwitchOwnerTest : public ::testing::Test {
 protected:
  KillSwitchOwnerTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets run return once idle. stop makes run return even while the owner's
  // retry timers are still pending, so the joins cannot hang.
  ~KillSwitchOwnerTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Builds an owner on the shared io_context and fake rule; retry is the pause before a failed
  // reconcile is tried again.
  KillSwitchOwner make_owner(std::chrono::milliseconds lookup_limit = 5s, std::chrono::milliseconds retry = 20ms) {
    return KillSwitchOwner(io_.get_executor(), rule, lookup_limit, retry);
  }
  // Blocks the test thread, which is not an io thread, until the owner answers for the given
  // ticket.
  Result<void> settle(KillSwitchOwner& owner, std::uint64_t ticket) {
    return asio::co_spawn(io_, owner.settled(ticket), asio::use_future).get();
  }

  std::shared_ptr<FakeRule> rule = std::make_shared<FakeRule>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A change that sets only the enabled flag.
KillSwitchOwner::Change flag(bool enabled) {
  return [enabled](WantedRule& w) { w.enabled = enabled; };
}
// A change that sets the tunnel state and endpoint together; leaving out the endpoint clears an
// earlier one.
KillSwitchOwner::Change tunnel(TunnelState state, std::optional<std::string> endpoint = std::nullopt) {
  return [state, endpoint](WantedRule& w) {
    w.state = state;
    w.endpoint = endpoint;
  };
}

// What the rule must be for a wanted state, in the fake's words (endpoints are literals here).
std::string rule_for(const WantedRule& w) {
  // Uses the owner's own blocks decision, so only the text is checked here. Connecting with an
  // endpoint gives "block except " plus that endpoint; Connecting without one gives "block all".
  if (!blocks(w)) return "none";
  if (w.state == TunnelState::Connecting && w.endpoint) return "block except " + *w.endpoint;
  return "block all";
}

TEST_F(KillSwitchOwnerTest, TheRuleEndsAsLastWantedWhileRequestsArriveDuringSlowSteps) {
  // Slow steps make many requests land while a step is running.
  rule->step_time = 15ms;
  auto owner = make_owner();
  // Three requesters (a publisher, set_kill_switch requests, ...) change the wanted state at once.
  const std::vector<KillSwitchOwner::Change> changes{flag(true),
                                                     flag(false),
                                                     tunnel(TunnelState::Connecting, "192.0.2.7"),
                                                     tunnel(TunnelState::Connecting, "2001:db8::7"),
                                                     tunnel(TunnelState::Connected),
                                                     tunnel(TunnelState::Disconnected),
                                                     tunnel(TunnelState::Failed)};
  // Highest ticket handed out by any requester. It is kept by a compare-exchange max loop because
  // tickets from different threads are recorded in no fixed order.
  std::atomic<std::uint64_t> last_ticket{0};
  std::vector<std::thread> requesters;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    requesters.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < 40; ++i) {
        const auto ticket = owner.want(changes[random() % changes.size()]);
        for (auto seen = last_ticket.load(); *ticket > seen && !last_ticket.compare_exchange_weak(seen, *ticket);) {
        }
        // Random pauses of 0 to 3 ms spread the requests across running steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
      }
    });
  }
  for (auto& t : requesters) t.join();
  // Settling the highest ticket also covers every earlier request.
  ASSERT_TRUE(settle(owner, last_ticket));
  // The random order leaves the final wanted state unknown in advance, so the machine is compared
  // with whatever the merged state became.
  EXPECT_EQ(rule->rule(), rule_for(owner.wanted()));
  EXPECT_EQ(rule->most_at_once(), 1) << "two tool steps ran at the same time";
  // Three requesters times 40 requests is 120. Staying below that requires requests that arrived
  // during a step to be folded into one later step.
  EXPECT_LT(rule->steps(), 120) << "requests that arrived during a step were not merged";

  // Then one last request decides, whatever came before it.
  const auto last = owner.want(flag(false));
  ASSERT_TRUE(settle(owner, *last));
  EXPECT_EQ(rule->rule(), "none");
}

TEST_F(KillSwitchOwnerTest, EachRequestIsAnsweredOnceTheRuleIsAsAsked) {
  // Each case gives the changes applied to a fresh owner and the rule the machine must end with.
  const struct {
    std::vector<KillSwitchOwner::Change> changes;
    std::string rule;
  } cases[] = {
      {{}, "none"},  // the first wanted state: a rule of an earlier run goes
      {{flag(true)}, "block all"},
      {{flag(true), tunnel(TunnelState::Connecting, "192.0.2.7")}, "block except 192.0.2.7"},
      // An IPv6 endpoint is left open as well.
      {{flag(true), tunnel(TunnelState::Connecting, "2001:db8::7")}, "block except 2001:db8::7"},
      {{flag(true), tunnel(TunnelState::Connecting, "gate.test")}, "block except 192.0.2.9 2001:db8::9"},
      {{flag(true), tunnel(TunnelState::Connected)}, "none"},
      {{flag(true), [](WantedRule& w) { w.released = true; }}, "none"},
  };
  // The one name that is not a literal; its IPv4 and IPv6 addresses appear in the rule in that
  // order.
  rule->hosts["gate.test"] = {"192.0.2.9", "2001:db8::9"};
  for (const auto& c : cases) {
    auto owner = make_owner();
    // A no-op change comes first, so even the case with no changes has a ticket. The fake is
    // shared by all cases, so each owner starts from the previous case's rule.
    std::uint64_t ticket = *owner.want([](WantedRule&) {});
    for (const auto& change : c.changes) ticket = *owner.want(change);
    ASSERT_TRUE(settle(owner, ticket));
    EXPECT_EQ(rule->rule(), c.rule);
  }
}

TEST_F(KillSwitchOwnerTest, AFailedStepIsTheAnswerIsLoggedAndIsTriedAgainUntilTheRuleMatches) {
  const struct {
    bool enabled;
    const char* error;
    std::string rule;
  } cases[] = {
      {true, "netsh add rule failed: exit exit code: 1", "block all"},
      {false, "netsh delete rule failed: timed out after 10 s", "none"},
  };
  for (const auto& c : cases) {
    engine_testing::LogCapture log;
    // The 20 ms retry here is the retry_ms the warning must show.
    auto owner = make_owner(5s, 20ms);
    // First settles the opposite state, so the failing step is a real change.
    ASSERT_TRUE(settle(owner, *owner.want(flag(!c.enabled))));
    // Enabling makes the add fail and leave "none"; disabling makes the next three removals fail
    // and leave "block all".
    if (c.enabled) {
      rule->set_add_error(c.error);
    } else {
      rule->remove_failures = 3;
    }
    const auto failed = settle(owner, *owner.want(flag(c.enabled)));
    ASSERT_FALSE(failed);
    // The settled answer carries the tool's own error message.
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_THAT(log.containing("reconcile")[0],
                ::testing::EndsWith("WARN tessaline_tunneld::engine: kill switch reconcile failed error=\"" +
                                    std::string(c.error) + "\" retry_ms=20"));
    // Clears the add error; in the removal case the failures run out by themselves after three
    // tries.
    rule->set_add_error(std::nullopt);
    // No request comes: the owner itself tries again until the machine matches.
    for (int i = 0; i < 5000 && rule->rule() != c.rule; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rule->rule(), c.rule);
    // A no-op request settles successfully once the machine matches.
    EXPECT_TRUE(settle(owner, *owner.want([](WantedRule&) {})));
  }
}

TEST_F(KillSwitchOwnerTest, MatchedWaitsForARetryThatSucceeds) {
  // Two failing removals and then one that succeeds, with a 20 ms pause after each failure.
  rule->remove_failures = 2;
  auto owner = make_owner(5s, 20ms);
  const auto ticket = *owner.want([](WantedRule& w) { w.released = true; });
  // matched waits up to 10 s through the retries instead of returning the first failure.
  EXPECT_TRUE(asio::co_spawn(io_, owner.matched(ticket, 10s), asio::use_future).get());
  EXPECT_EQ(rule->rule(), "none");
  // Every removal from here on fails, so this state is never matched.
  rule->remove_failures = 1000;
  const auto never = *owner.want(flag(false));
  const auto started = std::chrono::steady_clock::now();
  // The 200 ms limit ends the wait with false; the 5 s bound shows it did not wait for the
  // failures to run out.
  EXPECT_FALSE(asio::co_spawn(io_, owner.matched(never, 200ms), asio::use_future).get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(KillSwitchOwnerTest, ALookUpThatDoesNotAnswerInTimeBlocksAll) {
  // The look-up takes far longer than the owner's 100 ms limit.
  rule->lookup_time = 30s;
  auto owner = make_owner(100ms);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(settle(owner, *owner.want([](WantedRule& w) {
    w.enabled = true;
    w.state = TunnelState::Connecting;
    w.endpoint = "slow.test";
  })));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // With no answer in time, nothing is left open and everything is blocked.
  EXPECT_EQ(rule->rule(), "block all");
}

TEST_F(KillSwitchOwnerTest, ANewerStateDuringTheLookUpSkipsTheStaleRule) {
  // The look-up takes long enough for a newer state to arrive while it runs.
  rule->lookup_time = 300ms;
  auto owner = make_owner();
  ASSERT_TRUE(settle(owner, *owner.want(flag(true))));
  const int steps_before = rule->steps();
  owner.want(tunnel(TunnelState::Connecting, "gate.test"));
  // Polls until the owner has begun the look-up, so the Connected change lands while it is still
  // waiting.
  for (int i = 0; i < 5000 && rule->lookups().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(rule->lookups().empty());
  // This makes the look-up's result stale before it arrives.
  const auto connected = owner.want(tunnel(TunnelState::Connected));
  ASSERT_TRUE(settle(owner, *connected));
  EXPECT_EQ(rule->rule(), "none");
  EXPECT_EQ(rule->steps(), steps_before + 1) << "the rule for the look-up's state was still made";
}

TEST_F(KillSwitchOwnerTest, AfterTheLastChangeNoOtherIsTaken) {
  // Slow steps mean later requests arrive while the last change's step may still be running.
  rule->step_time = 20ms;
  auto owner = make_owner();
  owner.want(flag(true));
  // want_last returns a plain ticket; after it, want refuses every change by returning an empty
  // result.
  const auto last = owner.want_last([](WantedRule& w) { w.released = true; });
  EXPECT_FALSE(owner.want(tunnel(TunnelState::Disconnected)));
  EXPECT_FALSE(owner.want(flag(true)));
  ASSERT_TRUE(settle(owner, last));
  // Waits past the 20 ms step time, so a late change that had been taken would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rule->rule(), "none");
}

}  // namespace
}  // namespace tessaline::tunneld
