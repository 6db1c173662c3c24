#include "session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::tunneld::pipe {
namespace {

using logging::Level;
using logging::kPipeTarget;

struct SessionShared {
  SessionShared(const asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity), task_ended(executor), watch_timer(executor) {}
  OutgoingQueue queue;
  bool events_stopped = false;
  bool writer_done = false;
  bool events_done = false;
  bool watch_done = false;
  // When the write under way began; none between writes.
  std::optional<std::chrono::steady_clock::time_point> writing_since;
  Signal task_ended;
  asio::steady_timer watch_timer;  // cancelled when the writer ends
};

// The broadcast closes when the process ends (Engine::terminate), after its final status: the
// session then stops reading, and its writer writes what is queued, that status included.
asio::awaitable<void> forward_events_until_stopped(std::shared_ptr<EventReceiver> events,
                                                   std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<ByteStream> stream) {
  while (true) {
    auto received = co_await events->recv();
    if (shared->events_stopped) co_return;  // nothing is queued once the reader has ended
    if (auto* event = std::get_if<protocol::Event>(&received)) {
      protocol::ServerMessage message = protocol::server::Event{std::move(*event)};
      bool queued = co_await shared->queue.send(std::move(message));
      if (!queued) co_return;
    } else if (auto* lagged = std::get_if<Lagged>(&received)) {
      logging::log_event(Level::Warn, kPipeTarget, "event subscriber lagged", {logging::number("skipped", lagged->skipped)});
    } else {
      shared->queue.close_senders();
      stream->stop_reading();
      co_return;
    }
  }
}

asio::awaitable<void> forward_events(std::shared_ptr<EventReceiver> events, std::shared_ptr<SessionShared> shared,
                                     std::shared_ptr<ByteStream> stream) {
  co_await forward_events_until_stopped(std::move(events), shared, std::move(stream));
  shared->events_done = true;
  shared->task_ended.notify_all();
}

// Drops the client once one write has waited the limit while nothing more can be queued for it:
// a client that reads nothing would otherwise keep its connection, and its place, for good.
asio::awaitable<void> watch_writes_until_stalled(std::shared_ptr<SessionShared> shared,
                                                 std::shared_ptr<ByteStream> stream, std::chrono::milliseconds limit) {
  while (!shared->writer_done) {
    // Looked at four times per limit: a stalled client is dropped within a quarter more.
    shared->watch_timer.expires_after(limit / 4);
    co_await shared->watch_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (shared->writer_done) co_return;
    const auto since = shared->writing_since;
    if (since && std::chrono::steady_clock::now() - *since >= limit && shared->queue.blocked()) {
      logging::log_event(Level::Warn, kPipeTarget, "client does not read; connection dropped",
                         {logging::number("waited_ms", static_cast<std::uint64_t>(limit.count()))});
      stream->drop();
      co_return;
    }
  }
}

asio::awaitable<void> watch_writes(std::shared_ptr<SessionShared> shared, std::shared_ptr<ByteStream> stream,
                                   std::chrono::milliseconds limit) {
  co_await watch_writes_until_stalled(shared, std::move(stream), limit);
  shared->watch_done = true;
  shared->task_ended.notify_all();
}

asio::awaitable<void> write_messages(std::shared_ptr<SessionShared> shared, std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ReadingWatch> watch) {
  std::string line;
  // Results of co_await are kept in variables: GCC 12 miscompiles some co_await in conditions.
  while (true) {
    std::optional<protocol::ServerMessage> message = co_await shared->queue.receive();
    if (!message) break;
    line = protocol::format_server_message(*message);
    line.push_back('\n');
    shared->writing_since = std::chrono::steady_clock::now();
    if (watch) watch->before_write(*shared->writing_since);
    asio::error_code error = co_await stream->write_all(asio::buffer(line));
    shared->writing_since.reset();
    if (error) {
      shared->queue.close_receiver();
      break;
    }
  }
  shared->writer_done = true;
  shared->watch_timer.cancel();
  shared->task_ended.notify_all();
}

}  // namespace

asio::awaitable<std::optional<std::string>> handle_client(std::shared_ptr<ByteStream> stream, Engine engine,
                                                          SessionLimits limits, std::shared_ptr<ReadingWatch> watch) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<SessionShared>(executor, limits.queue_capacity);
  auto events = std::make_shared<EventReceiver>(engine.subscribe(executor));
  asio::co_spawn(executor, forward_events(events, shared, stream), asio::detached);
  asio::co_spawn(executor, write_messages(shared, stream, std::move(watch)), asio::detached);
  asio::co_spawn(executor, watch_writes(shared, stream, limits.write_stall_limit), asio::detached);

  std::optional<std::string> failure;
  LineReader reader(*stream, limits.max_line);
  while (true) {
    auto line = co_await reader.next_line();
    if (!line) {
      failure = line.error();
      break;
    }
    if (!*line) break;  // end of stream
    if (!is_valid_utf8(**line)) {
      failure = std::string(kInvalidUtf8Text);
      break;
    }
    auto text = trim_line_end(**line);
    if (text.empty()) continue;
    auto message = protocol::parse_client_message(text);
    if (!message) {
      // The line may carry a tunnel configuration with its private key: only its length is logged.
      logging::log_event(Level::Warn, kPipeTarget, "malformed ClientMessage",
                         {logging::display("error", message.error()), logging::number("length", text.size())});
      continue;
    }
    // One request at a time: the next line is read once this one's answer is queued, so a client's
    // requests take effect, and are answered, in the order read. A connect held by hung tools is
    // answered at its limit (the engine's), so it holds the next request no longer than that.
    auto response = co_await engine.handle_request(std::move(message->request));
    protocol::ServerMessage reply = protocol::server::Response{message->request_id, std::move(response)};
    bool queued = co_await shared->queue.send(std::move(reply));
    if (!queued) break;
  }

  shared->events_stopped = true;
  events->stop();
  shared->queue.close_senders();
  // The writer finishes what is queued, or drops a client that does not read. The session, and
  // with it the client's place, ends only with the last task that uses the connection.
  while (!shared->writer_done || !shared->events_done || !shared->watch_done) co_await shared->task_ended.wait();
  co_return failure;
}

asio::awaitable<void> run_client(std::shared_ptr<ByteStream> stream, Engine engine, SessionLimits limits,
                                 std::shared_ptr<ReadingWatch> watch) {
  auto failure = co_await handle_client(std::move(stream), std::move(engine), limits, std::move(watch));
  if (failure) {
    logging::log_event(Level::Warn, kPipeTarget, "client connection closed with error", {logging::display("error", *failure)});
  } else {
    logging::log_event(Level::Debug, kPipeTarget, "client connection closed");
  }
}

}  // namespace tessaline::tunneld::pipe
