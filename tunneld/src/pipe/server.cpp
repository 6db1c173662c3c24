#include "server.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "engine/system/service_engine.hpp"
#include "log/log.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::tunneld::pipe {

using logging::Level;
using logging::kPipeTarget;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

class PipeByteStream final : public AsioByteStream<platform::PipeStream> {
 public:
  using AsioByteStream::AsioByteStream;

  asio::awaitable<asio::error_code> write_all(asio::const_buffer data) override {
    writing_.store(data.size());
    const asio::error_code error = co_await AsioByteStream::write_all(data);
    writing_.store(0);
    co_return error;
  }

  std::optional<std::size_t> unread_output() override {
    if (platform::kServerWriteEndsWhenRead) return writing_.load();
    return platform::unread_output(stream());
  }

 private:
  std::atomic<std::size_t> writing_{0};  // bytes of the write under way
};

// A served client, as the server sees it.
struct Place {
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<ReadingWatch> watch;
  Strand strand;  // the session's
};

// Used on the server's strand only.
struct Clients {
  std::vector<std::shared_ptr<Place>> places;
  bool closing = false;
};

void release(Clients& clients, const std::shared_ptr<Place>& place) { std::erase(clients.places, place); }

// The client that has left something unread the longest, past the limit; none when all read.
std::shared_ptr<Place> longest_not_reading(const Clients& clients, std::chrono::milliseconds limit) {
  const auto now = ReadingWatch::Clock::now();
  std::shared_ptr<Place> found;
  for (const auto& place : clients.places) {
    if (!place->watch->not_reading(now, limit)) continue;
    if (!found || place->watch->unread_since() < found->watch->unread_since()) found = place;
  }
  return found;
}

// After the signal no client is let in, no connect is run, and the final "disconnected" reaches
// every session before the process ends.
asio::awaitable<void> end_on_signal(Engine engine, std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<Clients> clients, ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const int signal = co_await signals->async_wait(asio::use_awaitable);
  logging::log_event(Level::Info, logging::kMainTarget, "termination signal; taking the tunnel down",
                     {logging::signed_number("signal", signal)});
  clients->closing = true;
  co_await engine.terminate(options.teardown_limit);
  // A client that does not read is not waited for long.
  asio::steady_timer poll(executor);
  const auto until = std::chrono::steady_clock::now() + options.farewell_limit;
  while (!clients->places.empty() && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
  // Worker threads are still running: leave without running static destructors under them.
  std::_Exit(engine.kill_switch_left() ? 1 : 0);
}

// Runs on the server's strand, with end_on_signal: the list of places is theirs alone.
asio::awaitable<std::string> accept_clients(asio::any_io_executor runtime, platform::PipeListener listener,
                                            Engine engine, std::shared_ptr<Clients> clients, ServerOptions options) {
  auto server = co_await asio::this_coro::executor;
  while (true) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      if (accepted.error().kind == platform::PipeAcceptError::Kind::Failed) co_return accepted.error().message;
      logging::log_event(Level::Warn, kPipeTarget, "client refused", {logging::display("error", accepted.error().message)});
      continue;
    }
    logging::log_event(Level::Debug, kPipeTarget, "client connected");
    if (clients->closing) continue;  // the process is ending
    if (clients->places.size() >= options.max_clients) {
      // A client that reads what it is sent keeps its place however long it is idle; one that
      // does not read gives its place up, so hung or leaked clients never lock everyone out.
      auto idle = longest_not_reading(*clients, options.unread_limit);
      if (!idle) {
        // Extra clients are turned away; a running tunnel must never lose its service to them.
        logging::log_event(Level::Warn, kPipeTarget, "too many clients; connection closed",
                           {logging::number("limit", options.max_clients)});
        continue;
      }
      logging::log_event(Level::Warn, kPipeTarget, "client does not read; its place goes to a new client",
                         {logging::number("unread_limit_ms", static_cast<std::uint64_t>(options.unread_limit.count()))});
      release(*clients, idle);
      asio::post(idle->strand, [stream = idle->stream] { stream->drop(); });
    }
    auto stream = std::make_shared<PipeByteStream>(std::move(*accepted));
    auto place = std::make_shared<Place>(Place{stream, std::make_shared<ReadingWatch>(stream),
                                               asio::make_strand(runtime)});
    clients->places.push_back(place);
    asio::co_spawn(place->strand, run_client(stream, engine, options.limits, place->watch),
                   [clients, place, server](std::exception_ptr) {
                     asio::post(server, [clients, place] { release(*clients, place); });
                   });
  }
}

}  // namespace

asio::awaitable<std::string> serve_pipe(ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Registered before anything else runs, so a signal never finds the default action.
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
  logging::log_event(Level::Info, kPipeTarget, "tunneld pipe server listening", {logging::text("pipe", options.address)});

  // The pipe first: while another instance owns it, this one must not remove its tunnel,
  // firewall rule or name-resolution rules.
  auto listener = platform::PipeListener::create(executor, options.address);
  if (!listener) co_return listener.error().message;
  if (options.once_pipe_owned) options.once_pipe_owned();
  Engine engine = create_service_engine(executor);

  auto server = asio::make_strand(executor);
  auto clients = std::make_shared<Clients>();
  asio::co_spawn(server, end_on_signal(engine, signals, clients, options), asio::detached);
  co_return co_await asio::co_spawn(server, accept_clients(executor, std::move(*listener), engine, clients, options),
                                    asio::use_awaitable);
}

}  // namespace tessaline::tunneld::pipe
