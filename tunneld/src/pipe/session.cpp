#include "session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "log/log.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::tunneld::pipe {
namespace {

using logging::Level;
using logging::kPipeTarget;

struct SessionShared {
  SessionShared(const asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity), writer_ended(executor) {}
  OutgoingQueue queue;
  bool events_stopped = false;
  bool writer_done = false;
  Signal writer_ended;
};

// The broadcast closes when the process ends (Engine::terminate), after its final status: the
// session then stops reading, and its writer writes what is queued, that status included.
asio::awaitable<void> forward_events(std::shared_ptr<EventReceiver> events, std::shared_ptr<SessionShared> shared,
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

asio::awaitable<void> write_messages(std::shared_ptr<SessionShared> shared, std::shared_ptr<ByteStream> stream) {
  std::string line;
  // Results of co_await are kept in variables: GCC 12 miscompiles some co_await in conditions.
  while (true) {
    std::optional<protocol::ServerMessage> message = co_await shared->queue.receive();
    if (!message) break;
    line = protocol::format_server_message(*message);
    line.push_back('\n');
    asio::error_code error = co_await stream->write_all(asio::buffer(line));
    if (error) {
      shared->queue.close_receiver();
      break;
    }
  }
  shared->writer_done = true;
  shared->writer_ended.notify_all();
}

}  // namespace

asio::awaitable<std::optional<std::string>> handle_client(std::shared_ptr<ByteStream> stream, Engine engine,
                                                          SessionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<SessionShared>(executor, limits.queue_capacity);
  auto events = std::make_shared<EventReceiver>(engine.subscribe(executor));
  asio::co_spawn(executor, forward_events(events, shared, stream), asio::detached);
  asio::co_spawn(executor, write_messages(shared, stream), asio::detached);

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
    auto response = co_await engine.handle_request(std::move(message->request));
    protocol::ServerMessage reply = protocol::server::Response{message->request_id, std::move(response)};
    bool queued = co_await shared->queue.send(std::move(reply));
    if (!queued) break;
  }

  shared->events_stopped = true;
  events->stop();
  shared->queue.close_senders();
  if (failure) co_return failure;  // the writer finishes what is queued on its own
  while (!shared->writer_done) co_await shared->writer_ended.wait();
  co_return std::nullopt;
}

asio::awaitable<void> run_client(std::shared_ptr<ByteStream> stream, Engine engine, SessionLimits limits) {
  auto failure = co_await handle_client(std::move(stream), std::move(engine), limits);
  if (failure) {
    logging::log_event(Level::Warn, kPipeTarget, "client connection closed with error", {logging::display("error", *failure)});
  } else {
    logging::log_event(Level::Debug, kPipeTarget, "client connection closed");
  }
}

}  // namespace tessaline::tunneld::pipe
