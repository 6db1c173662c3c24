/*
 * Tests a bounded broadcast channel and a latest-value cell, each driven by coroutines on one asio
 * io_context. Every test sends or sets first, then spawns coroutines that await the receiver, then
 * runs the context until they finish. A receive yields a value, a Lagged notice carrying a skip
 * count, or Closed.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "engine/broadcast.hpp"
#include "engine/status_cell.hpp"

namespace tessaline::tunneld {
namespace {

// Capacity 4 with ten values queued: the receiver keeps only 6 to 9, and its first receive reports
// Lagged with skipped = 10 - 4 = 6 (the values 0 to 5).
TEST(Broadcast, ReceiverFallingBehindLosesTheOldestAndIsToldHowMany) {
  asio::io_context io;
  Broadcast<int> channel(4);
  EXPECT_EQ(channel.send(-1), 0u);  // nobody subscribed: dropped
  auto receiver = channel.subscribe(io.get_executor());
  for (int i = 0; i < 10; ++i) channel.send(i);
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Five receives: the one Lagged notice plus the four values that were kept.
    for (int n = 0; n < 5; ++n) {
      auto r = co_await receiver.recv();
      if (auto* v = std::get_if<int>(&r)) seen.push_back(std::to_string(*v));
      if (auto* l = std::get_if<Lagged>(&r)) seen.push_back("lagged " + std::to_string(l->skipped));
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
}

// A value sent again for the receivers that missed it reaches only those.
TEST(Broadcast, AValueSentToLaterReceiversSkipsThoseThatHadIt) {
  asio::io_context io;
  Broadcast<int> channel(8);
  auto early = channel.subscribe(io.get_executor());
  // The number returned by send_numbered lets send_to_later reach only receivers subscribed after
  // that send, so "early" gets 1 once and "late" gets it through the resend.
  const auto sent = channel.send_numbered(1);
  ASSERT_TRUE(sent.has_value());
  auto late = channel.subscribe(io.get_executor());
  channel.send_to_later(1, *sent);
  channel.send(2);
  // Closing after the sends still lets both drains take 1 and 2 before they see Closed, so queued
  // values outlive close().
  channel.close();
  std::map<std::string, std::vector<int>> seen;
  const auto drain = [&](std::string name, Broadcast<int>::Receiver& receiver) -> asio::awaitable<void> {
    while (true) {
      auto r = co_await receiver.recv();
      if (std::holds_alternative<Closed>(r)) co_return;
      if (auto* v = std::get_if<int>(&r)) seen[name].push_back(*v);
    }
  };
  asio::co_spawn(io, drain("early", early), asio::detached);
  asio::co_spawn(io, drain("late", late), asio::detached);
  io.run();
  EXPECT_EQ(seen["early"], (std::vector<int>{1, 2}));
  EXPECT_EQ(seen["late"], (std::vector<int>{1, 2}));
  Broadcast<int> empty(8);
  EXPECT_EQ(empty.send_numbered(1), std::nullopt);  // nobody got it
}

// The sleep gives the coroutine time to be suspended in recv before stop() comes from the other
// thread; io.run() returns only once that wake-up has ended the coroutine.
TEST(Broadcast, StopWakesAWaitingReceiverFromAnotherThread) {
  asio::io_context io;
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe(io.get_executor());
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await receiver.recv();
    closed = std::holds_alternative<Closed>(r);
  }, asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    receiver.stop();
  });
  io.run();
  stopper.join();
  EXPECT_TRUE(closed);
}

// Client sessions come and go while nothing is sent (no tunnel up): what each left waiting must
// not stay behind.
TEST(Broadcast, ReceiversThatAreGoneLeaveNothingWaitingBehind) {
  asio::io_context io;
  Broadcast<int> channel(4);
  // Each loop is one short-lived session: subscribe, wait, stop. After 100 of them no receiver is
  // counted and at most one waiter is still held.
  for (int session = 0; session < 100; ++session) {
    auto receiver = channel.subscribe(io.get_executor());
    asio::co_spawn(io, [&receiver]() -> asio::awaitable<void> { (void)co_await receiver.recv(); }, asio::detached);
    // poll() runs the coroutine only until it suspends inside recv.
    io.poll();  // waiting now
    receiver.stop();
    io.run();
    // run() leaves the context stopped once it is out of work, so restart() is needed before the
    // next poll() and run().
    io.restart();
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_LE(channel.waiting_count(), 1u);
}

TEST(StatusCell, WatcherSeesOnlyTheNewestOfQuickWrites) {
  asio::io_context io;
  LatestValue<int> cell(0);
  auto watcher = cell.watch(io.get_executor());
  cell.set(1);
  cell.set(2);
  cell.set(2);
  std::vector<int> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Three quick sets wake the watcher once, and it sees only 2. current_and_mark marks that
    // value as seen, so the second changed() waits for set(3).
    if (co_await watcher->changed()) seen.push_back(watcher->current_and_mark());
    cell.set(3);
    if (co_await watcher->changed()) seen.push_back(watcher->current_and_mark());
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(cell.version(), 4u);
}

}  // namespace
}  // namespace tessaline::tunneld
