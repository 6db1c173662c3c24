#pragma once
// A latest-value cell: readers copy the newest value; every write replaces it whole, counts as a
// change (even when equal) and wakes every watcher. Quick successive writes may be seen as one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tessaline/common/pipe_protocol.hpp"
#include "waker.hpp"

namespace tessaline::tunneld {

template <class T>
class LatestValue {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex lock;
    T value;
    std::uint64_t version = 0;
    std::vector<std::weak_ptr<Waker>> waiting;
  };

 public:
  class Watcher {
   public:
    // Waits until the value changed since last marked seen; false after stop().
    asio::awaitable<bool> changed() {
      while (true) {
        {
          std::lock_guard lock(state_->lock);
          if (stopped_) co_return false;
          if (state_->version != seen_) co_return true;
          state_->waiting.push_back(waker_);
        }
        co_await waker_->wait();
      }
    }

    // The newest value, now marked as seen.
    T current_and_mark() {
      std::lock_guard lock(state_->lock);
      seen_ = state_->version;
      return state_->value;
    }

    // The version of the value last marked seen; later writes have higher ones.
    std::uint64_t seen_version() const { return seen_; }

    void stop() {
      stopped_ = true;
      waker_->notify();
    }

   private:
    friend class LatestValue;
    Watcher(std::shared_ptr<State> state, const asio::any_io_executor& executor, std::uint64_t seen)
        : state_(std::move(state)), waker_(std::make_shared<Waker>(executor)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t seen_;
    std::atomic<bool> stopped_{false};
  };

  explicit LatestValue(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->lock);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->lock);
    return state_->version;
  }

  // The newest value with its version, read together.
  std::pair<T, std::uint64_t> get_with_version() const {
    std::lock_guard lock(state_->lock);
    return {state_->value, state_->version};
  }

  // Replaces the value only when `allowed()`, asked under the cell's lock, says so.
  template <class Allowed>
  bool set_if(Allowed allowed, T value) const {
    std::vector<std::weak_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(state_->lock);
      if (!allowed()) return false;
      state_->value = std::move(value);
      ++state_->version;
      to_wake.swap(state_->waiting);
    }
    for (auto& weak : to_wake) {
      if (auto waker = weak.lock()) waker->notify();
    }
    return true;
  }

  void set(T value) const {
    std::vector<std::weak_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(state_->lock);
      state_->value = std::move(value);
      ++state_->version;
      to_wake.swap(state_->waiting);
    }
    for (auto& weak : to_wake) {
      if (auto waker = weak.lock()) waker->notify();
    }
  }

  // A watcher that has seen the current value.
  std::unique_ptr<Watcher> watch(const asio::any_io_executor& executor) const {
    std::lock_guard lock(state_->lock);
    return std::unique_ptr<Watcher>(new Watcher(state_, executor, state_->version));
  }

 private:
  std::shared_ptr<State> state_;
};

// The tunnel's status. Every connect, disconnect and shutdown starts a new generation; the writes
// of the tasks it starts carry that generation, so a task of an older request never writes over
// a newer one.
class StatusCell {
 public:
  using Watcher = LatestValue<protocol::StatusSnapshot>::Watcher;

  protocol::StatusSnapshot get() const { return cell_.get(); }
  std::uint64_t version() const { return cell_.version(); }
  std::pair<protocol::StatusSnapshot, std::uint64_t> get_with_version() const { return cell_.get_with_version(); }

  std::uint64_t begin_generation() { return ++generation_; }
  std::uint64_t generation() const { return generation_.load(); }
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }

  // Writes when the generation is still the newest; a write that passes completes before any
  // write of the request that ends its generation.
  bool set_if_current(std::uint64_t generation, protocol::StatusSnapshot snapshot) {
    return cell_.set_if([&] { return passes(generation, false); }, std::move(snapshot));
  }
  // The same, only while no write of the generation has passed yet: a state its own steps wrote
  // meanwhile stands.
  bool set_if_first_of(std::uint64_t generation, protocol::StatusSnapshot snapshot) {
    return cell_.set_if([&] { return passes(generation, true); }, std::move(snapshot));
  }

  std::unique_ptr<Watcher> watch(const asio::any_io_executor& executor) const { return cell_.watch(executor); }

 private:
  // Asked under the cell's lock, which guards `written_`.
  bool passes(std::uint64_t generation, bool only_first) {
    if (generation_.load() != generation || (only_first && written_ == generation)) return false;
    written_ = generation;
    return true;
  }

  LatestValue<protocol::StatusSnapshot> cell_{protocol::StatusSnapshot{}};
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t written_ = 0;  // the generation of the newest write
};

}  // namespace tessaline::tunneld
