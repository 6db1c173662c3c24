#pragma once
// A session's outgoing queue: bounded, first in first out, two senders (the reader and the event
// task), one receiver (the writer). Used from the session's strand only.

#include <cstddef>
#include <deque>
#include <optional>

#include "signal.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld::pipe {

inline constexpr std::size_t kOutgoingQueueCapacity = 32;

class OutgoingQueue {
 public:
  OutgoingQueue(const asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity), space_(executor), items_(executor) {}

  // Waits while full. False when the writer is gone or the senders were closed.
  // Pass a ServerMessage, not a server::Response or server::Event: GCC 12 corrupts coroutine
  // parameters that are built by a converting constructor.
  asio::awaitable<bool> send(protocol::ServerMessage message) {
    while (true) {
      if (receiver_gone_ || senders_closed_) co_return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(message));
        items_.notify_all();
        co_return true;
      }
      co_await space_.wait();
    }
  }

  // Waits while empty. Nothing once the senders are closed and everything was taken.
  asio::awaitable<std::optional<protocol::ServerMessage>> receive() {
    while (true) {
      if (!queue_.empty()) {
        std::optional<protocol::ServerMessage> message(std::move(queue_.front()));
        queue_.pop_front();
        space_.notify_all();
        co_return message;
      }
      if (senders_closed_) co_return std::nullopt;
      co_await items_.wait();
    }
  }

  // No more messages enter; the writer takes what is queued, then ends. Waiting senders give up.
  void close_senders() {
    senders_closed_ = true;
    items_.notify_all();
    space_.notify_all();
  }

  // Nothing more can enter without the writer taking something out first.
  bool blocked() const { return senders_closed_ || queue_.size() >= capacity_; }

  // The writer has ended: every send fails from now on.
  void close_receiver() {
    receiver_gone_ = true;
    space_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::deque<protocol::ServerMessage> queue_;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
  Signal space_;
  Signal items_;
};

}  // namespace tessaline::tunneld::pipe
