#pragma once
// A task that can be cancelled at its next suspension point and waited for until it has ended.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <memory>

#include "engine/async_event.hpp"

namespace tessaline::tunneld {

class TaskHandle {
 public:
  // Starts the task on a strand of its own, so the cancellation reaches it on its own thread.
  template <class MakeTask>
  static TaskHandle spawn(const asio::any_io_executor& executor, MakeTask make_task) {
    auto control = std::make_shared<Control>(asio::make_strand(executor));
    asio::co_spawn(
        control->strand, make_task(),
        asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) { control->done.set(); }));
    return TaskHandle(std::move(control));
  }

  // Requests cancellation; does not wait. A finished task is left alone.
  void abort() const {
    asio::post(control_->strand, [control = control_] { control->signal.emit(asio::cancellation_type::terminal); });
  }

  asio::awaitable<void> join() const { co_await control_->done.wait(); }
  bool finished() const { return control_->done.is_set(); }

 private:
  struct Control {
    explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    AsyncEvent done;
  };
  explicit TaskHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

}  // namespace tessaline::tunneld
