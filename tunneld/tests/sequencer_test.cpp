// The life-cycle queue: steps one at a time in order, and a queue whose loop is abandoned while a
// step still waits (its executor went away) frees its owner without touching freed memory.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sequencer.hpp"

namespace tessaline::tunneld {
namespace {

using namespace std::chrono_literals;

// Owns its queue, as the engine does; the steps hold the owner.
struct Owner {
  explicit Owner(const asio::any_io_executor& executor) : lifecycle(executor) {}
  Sequencer lifecycle;
  std::vector<std::string> done;
};

asio::awaitable<void> wait_then_note(std::shared_ptr<Owner> owner, std::chrono::milliseconds wait, std::string note) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  owner->done.push_back(std::move(note));
}

Sequencer::Job step(const std::shared_ptr<Owner>& owner, std::chrono::milliseconds wait, std::string note) {
  return [owner, wait, note] { return wait_then_note(owner, wait, note); };
}

TEST(Sequencer, RunsStepsOneAtATimeInTheOrderHandedIn) {
  asio::io_context io;
  auto owner = std::make_shared<Owner>(io.get_executor());
  owner->lifecycle.post(step(owner, 30ms, "slow first"));
  owner->lifecycle.post(step(owner, 0ms, "quick second"));
  owner->lifecycle.post(step(owner, 10ms, "third"));
  io.run();
  EXPECT_EQ(owner->done, (std::vector<std::string>{"slow first", "quick second", "third"}));
}

// The waiting step may hold the last reference to the owner, and so to the queue: the loop's
// clean-up must not reach the queue through it. The sanitizer stages report the freed memory.
TEST(Sequencer, AnAbandonedLoopFreesItsOwnerWhoeverHoldsTheLastReference) {
  for (const int queued : {0, 1, 3}) {
    SCOPED_TRACE(queued);
    std::weak_ptr<Owner> watch;
    {
      std::optional<asio::io_context> io(std::in_place);
      {
        auto owner = std::make_shared<Owner>(io->get_executor());
        watch = owner;
        owner->lifecycle.post(step(owner, 1h, "never"));
        for (int i = 0; i < queued; ++i) owner->lifecycle.post(step(owner, 0ms, "queued"));
      }
      io->run_for(20ms);  // the first step now waits; the steps alone hold the owner
      ASSERT_FALSE(watch.expired());
      io.reset();  // the executor goes away with the step still waiting
    }
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace tessaline::tunneld
