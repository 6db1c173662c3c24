// The life-cycle queue: steps one at a time in order, and a queue whose loop is abandoned while a
// step still waits (its executor went away) frees its owner without touching freed memory.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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

asio::awaitable<void> note_then_wait(std::shared_ptr<Owner> owner) {
  owner->done.push_back("started");
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> await_step(std::shared_ptr<Owner> owner, bool limited) {
  Sequencer::Job job = [owner] { return note_then_wait(owner); };
  if (limited) {
    (void)co_await owner->lifecycle.run_within(std::move(job), 1h);
  } else {
    co_await owner->lifecycle.run(std::move(job));
  }
}

// The executor goes away while a step runs and a task waits for it (a shutdown's wait, an early
// answer's): the waits are abandoned first, and the step's destruction must not wake them.
TEST(Sequencer, AnExecutorThatGoesAwayWhileAStepIsAwaitedEndsCleanly) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "waited for within a limit" : "waited for to its end");
    std::weak_ptr<Owner> watch;
    {
      std::optional<asio::io_context> io(std::in_place);
      {
        auto owner = std::make_shared<Owner>(io->get_executor());
        watch = owner;
        asio::co_spawn(*io, await_step(owner, limited), asio::detached);
      }
      while (watch.lock()->done.empty()) io->run_one();
      io->poll();  // the waiter sits in its wait
      io.reset();
    }
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace tessaline::tunneld
