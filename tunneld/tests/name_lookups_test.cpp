// Name look-ups with an injected resolver: names that stall hold their own thread, never the
// look-ups of other names, and no more threads run than the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/name_lookups.hpp"

namespace tessaline::tunneld {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<asio::ip::address>;

// Names that begin with "stall" block until released; every name resolves to 192.0.2.1.
class StallingResolver {
 public:
  net::ResolveFunction function() {
    return [this](const std::string& host) {
      std::unique_lock lock(mutex_);
      ++calls_;
      max_running_ = std::max(max_running_, ++running_);
      if (host.starts_with("stall")) released_.wait(lock, [this] { return released; });
      --running_;
      return Addresses{asio::ip::make_address("192.0.2.1")};
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released = true;
    released_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int max_running() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  int calls_ = 0;
  int running_ = 0;
  int max_running_ = 0;
};

class NameLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    resolver.release();
    work_.reset();
    thread_.join();
  }
  std::future<Addresses> start(net::NameLookups& lookups, std::string host) {
    return asio::co_spawn(io_, lookups.resolve(std::move(host)), asio::use_future);
  }

  StallingResolver resolver;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

const Addresses kFound{asio::ip::make_address("192.0.2.1")};

TEST_F(NameLookupsTest, StalledLookupsDoNotDelayOneThatResolves) {
  net::NameLookups lookups(net::kSystemLookupLimit, resolver.function());
  std::vector<std::future<Addresses>> stalled;
  for (const char* host : {"stall-1.test", "stall-2.test", "stall-3.test", "stall-4.test"}) {
    stalled.push_back(start(lookups, host));
  }
  auto good = start(lookups, "good.test");
  ASSERT_EQ(good.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(good.get(), kFound);
  for (auto& one : stalled) EXPECT_EQ(one.wait_for(0s), std::future_status::timeout);

  resolver.release();
  for (auto& one : stalled) {
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(one.get(), kFound);
  }
}

// Threads stay within the bound; names beyond it wait their turn, and waits for one name share
// one look-up.
TEST_F(NameLookupsTest, NoMoreThanTheBoundRunAndWaitsForOneNameShareItsLookup) {
  net::NameLookups lookups(2, resolver.function());
  std::vector<std::future<Addresses>> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(start(lookups, "stall-" + std::to_string(i % 3) + ".test"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (resolver.calls() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resolver.calls(), 2);  // the third name waits for a thread
  resolver.release();
  for (auto& one : waits) {
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(one.get(), kFound);
  }
  EXPECT_EQ(resolver.calls(), 3);
  EXPECT_EQ(resolver.max_running(), 2);
}

asio::awaitable<Addresses> resolve_within(net::NameLookups& lookups, std::string host,
                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (lookups.resolve(std::move(host)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return Addresses{};
}

// A wait given up (the caller's limit) ends at once; the look-up goes on and serves a later wait.
TEST_F(NameLookupsTest, AWaitGivenUpEndsAtOnceAndALaterWaitTakesTheResult) {
  net::NameLookups lookups(2, resolver.function());
  auto given_up = asio::co_spawn(io_, resolve_within(lookups, "stall.test", 50ms), asio::use_future);
  ASSERT_EQ(given_up.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(given_up.get(), Addresses{});
  auto later = start(lookups, "stall.test");
  std::this_thread::sleep_for(300ms);  // the later wait joins the look-up still under way
  resolver.release();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(later.get(), kFound);
  EXPECT_EQ(resolver.calls(), 1);
}

// A queued name whose waits were all given up takes no thread: nobody needs its answer.
TEST_F(NameLookupsTest, AQueuedNameNobodyWaitsForAnyMoreIsNotLookedUp) {
  net::NameLookups lookups(1, resolver.function());
  auto running = start(lookups, "stall.test");
  auto given_up = asio::co_spawn(io_, resolve_within(lookups, "queued.test", 50ms), asio::use_future);
  ASSERT_EQ(given_up.wait_for(10s), std::future_status::ready);
  resolver.release();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto after = start(lookups, "after.test");
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after.get(), kFound);
  EXPECT_EQ(resolver.calls(), 2);
}

}  // namespace
}  // namespace tessaline::tunneld
