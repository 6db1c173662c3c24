#include "server.hpp"

#include <atomic>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "engine/system/service_engine.hpp"
#include "log/log.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::tunneld::pipe {

using logging::Level;
using logging::kPipeTarget;

namespace {

struct Clients {
  std::atomic<std::size_t> live{0};
  std::atomic<bool> closing{false};
};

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
  while (clients->live.load() > 0 && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
  // Worker threads are still running: leave without running static destructors under them.
  std::_Exit(engine.kill_switch_left() ? 1 : 0);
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

  auto clients = std::make_shared<Clients>();
  asio::co_spawn(executor, end_on_signal(engine, signals, clients, options), asio::detached);
  while (true) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      if (accepted.error().kind == platform::PipeAcceptError::Kind::Failed) co_return accepted.error().message;
      logging::log_event(Level::Warn, kPipeTarget, "client refused", {logging::display("error", accepted.error().message)});
      continue;
    }
    logging::log_event(Level::Debug, kPipeTarget, "client connected");
    if (clients->closing) continue;  // the process is ending
    if (clients->live.load() >= options.max_clients) {
      // Extra clients are turned away; a running tunnel must never lose its service to them.
      logging::log_event(Level::Warn, kPipeTarget, "too many clients; connection closed",
                         {logging::number("limit", options.max_clients)});
      continue;
    }
    ++clients->live;
    auto stream = std::make_shared<AsioByteStream<platform::PipeStream>>(std::move(*accepted));
    asio::co_spawn(asio::make_strand(executor), run_client(std::move(stream), engine, options.limits),
                   [clients](std::exception_ptr) { --clients->live; });
  }
}

}  // namespace tessaline::tunneld::pipe
