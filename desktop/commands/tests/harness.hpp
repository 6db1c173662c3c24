/*
 * Builds one dispatcher per Harness from an AppState with a fixed base URL and device id,
 * FakeWindows, and a four-thread WorkerPool spawner. Its ManagedState keeps the tunnel slot empty
 * until register_tunnel is called. Calls enter through send, which turns the reply callback into a
 * future, or through call, which waits on that future; the free helpers then extract one reply
 * kind. FakeTunnel guards its synchronous and asynchronous paths with one mutex, so held requests
 * and scripted replies stay consistent across the pool's threads.
 */
#pragma once
// A dispatcher wired to fakes: windows that record calls, a tunnel-service client that records
// requests and answers from a script, and replies collected per call.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaline/desktop/commands/dispatcher.hpp"
#include "tessaline/desktop/commands/worker_pool.hpp"

namespace tessaline::desktop::commands::testing {

// Answers only for the label "main". show and hide update visible so is_visible reflects the last
// toggle, and post_to_ui runs the function inline on the caller's thread.
class FakeWindows final : public WindowControl {
 public:
  bool has_main = true;
  std::optional<bool> visible = true;
  std::vector<std::string> calls;

  bool exists(std::string_view label) override { return label == "main" && has_main; }
  std::optional<bool> is_visible(std::string_view) override { return visible; }
  bool show(std::string_view) override { calls.push_back("show"); visible = true; return true; }
  bool hide(std::string_view) override { calls.push_back("hide"); visible = false; return true; }
  bool focus(std::string_view) override { calls.push_back("focus"); return true; }
  void post_to_ui(std::function<void()> fn) override { fn(); }
};

class FakeTunnel final : public TunnelRequests {
 public:
  using Reply = TunnelReply;

  // Replies are taken in order; without one the answer is Ok.
  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // While held, status (or connect) requests wait until release(); others go through.
  void hold_status() { std::lock_guard lock(mutex_); held_status_ = true; }
  void hold_connects() { std::lock_guard lock(mutex_); held_connects_ = true; }
  // Clears both holds, wakes the synchronous waiters, and runs the stored async handlers outside
  // the lock, since a handler may call back into the fake and the mutex is not recursive.
  void release() {
    std::vector<std::pair<TunnelReplyHandler, Reply>> due;
    {
      std::lock_guard lock(mutex_);
      held_status_ = held_connects_ = false;
      due.swap(held_handlers_);
    }
    changed_.notify_all();
    for (auto& [done, reply] : due) done(std::move(reply));
  }
  std::vector<protocol::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When each asynchronous request was taken on.
  std::vector<std::chrono::steady_clock::time_point> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  Reply request(protocol::Request request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    const protocol::Request sent = requests_.back();  // a copy: the list grows while this waits
    // A held synchronous request blocks here until release() notifies, and the reply is taken
    // after the wait, so it is the next scripted one at release time.
    changed_.wait(lock, [&] { return !is_held(sent); });
    return next_reply();
  }

  void request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                     TunnelReplyHandler done) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      started_.push_back(started);
      // The async path takes its reply at once, before checking the hold, so a held request keeps
      // the reply that was next when it arrived.
      reply = next_reply();
      if (is_held(requests_.back())) {
        held_handlers_.emplace_back(std::move(done), std::move(reply));
        return;
      }
    }
    done(std::move(reply));
  }

 private:
  // The Status and Connect holds are independent, and no other request kind is ever held.
  bool is_held(const protocol::Request& request) const {  // under the lock
    return (held_status_ && std::holds_alternative<protocol::request::Status>(request)) ||
           (held_connects_ && std::holds_alternative<protocol::request::Connect>(request));
  }
  Reply next_reply() {  // under the lock
    if (replies_.empty()) return protocol::response::Ok{};
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_status_ = false;
  bool held_connects_ = false;
  std::vector<protocol::Request> requests_;
  std::vector<std::chrono::steady_clock::time_point> started_;
  std::deque<Reply> replies_;
  // Held async handlers, each paired with the reply it will receive on release.
  std::vector<std::pair<TunnelReplyHandler, Reply>> held_handlers_;
};

class Harness {
 public:
  // The default base URL has no port; SmallCommands passes one with a port to see it echoed.
  explicit Harness(std::string base_url = "https://panel.example.test") {
    auto state = std::make_shared<AppState>();
    state->base_url = std::move(base_url);
    state->device_id = "3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c";
    managed = std::make_shared<ManagedState>(state);
    handler = invoke_handler({managed, windows, pool.spawner()});
  }

  void register_tunnel() { managed->register_tunneld(tunnel); }

  // Sends one call; the future completes with its reply. Empty optional: not handled.
  std::optional<std::future<InvokeReply>> send(std::string command, std::string args = "{}") {
    // The promise is shared so the copyable reply callback can own it; a second reply for the same
    // call would make set_value throw.
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto future = promise->get_future();
    InvokeMessage message{std::move(command), std::move(args), "main",
                          [promise](InvokeReply reply) { promise->set_value(std::move(reply)); }};
    if (!handler(message)) return std::nullopt;
    return future;
  }

  // Sends one call and waits for its reply (a call with limits of its own waits past them).
  InvokeReply call(std::string command, std::string args = "{}",
                   std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto future = send(std::move(command), std::move(args));
    // Unhandled and timed-out calls come back as framework errors with marker texts, so value_of
    // and error_of fail their comparisons and rejection_of shows the marker.
    if (!future) return ReplyFrameworkError{"<not handled>"};
    if (future->wait_for(wait) != std::future_status::ready) {
      return ReplyFrameworkError{"<no reply>"};
    }
    return future->get();
  }

  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<ManagedState> managed;
  // Declared after the fakes and managed but before handler, so it is destroyed after handler and
  // before the fakes. Its destructor drops queued tasks without a reply and joins its threads.
  WorkerPool pool{4};
  InvokeHandler handler;
};

// Each helper returns the payload of one reply kind, or a marker string that no expected value
// matches.
inline std::string value_of(const InvokeReply& reply) {
  if (const auto* v = std::get_if<ReplyValue>(&reply)) return v->json;
  return "<not a value>";
}
inline std::string error_of(const InvokeReply& reply) {
  if (const auto* e = std::get_if<ReplyCommandError>(&reply)) return e->json;
  return "<not a command error>";
}
inline std::string rejection_of(const InvokeReply& reply) {
  if (const auto* e = std::get_if<ReplyFrameworkError>(&reply)) return e->text;
  return "<not a rejection>";
}

}  // namespace tessaline::desktop::commands::testing
