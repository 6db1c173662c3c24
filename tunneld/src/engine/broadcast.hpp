#pragma once
// A bounded broadcast: every receiver gets every value sent after it subscribed. A receiver that
// falls more than `capacity` values behind loses the oldest ones and is told how many. Values
// sent while nobody is subscribed are dropped. Senders never wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "waker.hpp"

namespace tessaline::tunneld {

struct Lagged {
  std::uint64_t skipped = 0;
};
struct Closed {};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex lock;
    std::size_t capacity;
    // A value with `only_after` goes only to receivers that subscribed after the value of that
    // sequence number was sent, that is, those that did not get it.
    struct Entry {
      T value;
      std::optional<std::uint64_t> only_after;
    };
    std::deque<Entry> values;
    std::uint64_t first_seq = 0;  // sequence number of values.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Waker>> waiting;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), waker_(std::move(other.waker_)), first_(other.first_), next_(other.next_),
          stopped_(other.stopped_.load()) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->lock);
      --state_->receivers;
    }

    // The next value, the number of values lost, or Closed when the sender side closed or stop() was called.
    asio::awaitable<Received<T>> recv() {
      while (true) {
        {
          std::lock_guard lock(state_->lock);
          // Results are built as the return type itself: GCC 12 mishandles converting co_return.
          if (stopped_) co_return Received<T>(Closed{});
          if (next_ < state_->first_seq) {
            Received<T> lagged(Lagged{state_->first_seq - next_});
            next_ = state_->first_seq;
            co_return lagged;
          }
          if (next_ < state_->next_seq) {
            const auto& entry = state_->values[static_cast<std::size_t>(next_ - state_->first_seq)];
            ++next_;
            if (entry.only_after && first_ <= *entry.only_after) continue;
            Received<T> value(std::in_place_index<0>, entry.value);
            co_return value;
          }
          if (state_->closed) co_return Received<T>(Closed{});
          // Wakers of receivers that are gone are dropped here: with nothing sent (no tunnel up),
          // each ended client session would otherwise leave its waker's memory behind for good.
          std::erase_if(state_->waiting, [](const std::weak_ptr<Waker>& waiting) { return waiting.expired(); });
          state_->waiting.push_back(waker_);
        }
        co_await waker_->wait();
      }
    }

    // Ends a pending or later recv() with Closed; callable from any thread.
    void stop() {
      stopped_ = true;
      waker_->notify();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, const asio::any_io_executor& executor, std::uint64_t next)
        : state_(std::move(state)), waker_(std::make_shared<Waker>(executor)), first_(next), next_(next) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t first_;  // the sequence number of the first value sent after subscribing
    std::uint64_t next_;
    std::atomic<bool> stopped_{false};
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends to every current receiver; returns how many there were (0: the value was dropped, also
  // after close()). Receivers get what was sent before close() before they see it closed.
  std::size_t send(T value) const { return send_entry(std::move(value), std::nullopt).first; }

  // Sends like send(); the value's sequence number, or none when it was dropped.
  std::optional<std::uint64_t> send_numbered(T value) const {
    const auto [receivers, sequence] = send_entry(std::move(value), std::nullopt);
    if (receivers == 0) return std::nullopt;
    return sequence;
  }

  // Sends only to the receivers that subscribed after the value numbered `sequence` was sent.
  void send_to_later(T value, std::uint64_t sequence) const { (void)send_entry(std::move(value), sequence); }

  // The number of live receivers (one per client session).
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->lock);
    return state_->receivers;
  }

  // Receivers waiting for the next value, as far as known: for diagnostics and tests.
  std::size_t waiting_count() const {
    std::lock_guard lock(state_->lock);
    return state_->waiting.size();
  }

  // A receiver whose recv() wakes on the given executor.
  Receiver subscribe(const asio::any_io_executor& executor) const {
    std::lock_guard lock(state_->lock);
    ++state_->receivers;
    return Receiver(state_, executor, state_->next_seq);
  }

  void close() const {
    std::vector<std::weak_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(state_->lock);
      state_->closed = true;
      to_wake.swap(state_->waiting);
    }
    for (auto& weak : to_wake) {
      if (auto waker = weak.lock()) waker->notify();
    }
  }

 private:
  // How many receivers there were, and the value's sequence number.
  std::pair<std::size_t, std::uint64_t> send_entry(T value, std::optional<std::uint64_t> only_after) const {
    std::vector<std::weak_ptr<Waker>> to_wake;
    std::size_t receivers;
    std::uint64_t sequence;
    {
      std::lock_guard lock(state_->lock);
      receivers = state_->receivers;
      sequence = state_->next_seq;
      if (receivers == 0 || state_->closed) return {0, sequence};
      state_->values.push_back(typename State::Entry{std::move(value), only_after});
      ++state_->next_seq;
      if (state_->values.size() > state_->capacity) {
        state_->values.pop_front();
        ++state_->first_seq;
      }
      to_wake.swap(state_->waiting);
    }
    for (auto& weak : to_wake) {
      if (auto waker = weak.lock()) waker->notify();
    }
    return {receivers, sequence};
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessaline::tunneld
