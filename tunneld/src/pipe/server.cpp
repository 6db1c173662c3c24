#include "server.hpp"

#include <atomic>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "engine/system/service_engine.hpp"
#include "log/log.hpp"
#include "tessaline/platform/pipe.hpp"

namespace tessaline::tunneld::pipe {

using logging::Level;
using logging::kPipeTarget;

asio::awaitable<std::string> serve_pipe(ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Engine engine = create_service_engine(executor);
  logging::log_event(Level::Info, kPipeTarget, "tunneld pipe server listening", {logging::text("pipe", options.address)});

  auto listener = platform::PipeListener::create(executor, options.address);
  if (!listener) co_return listener.error().message;

  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  while (true) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      if (accepted.error().kind == platform::PipeAcceptError::Kind::Failed) co_return accepted.error().message;
      logging::log_event(Level::Warn, kPipeTarget, "client refused", {logging::display("error", accepted.error().message)});
      continue;
    }
    logging::log_event(Level::Debug, kPipeTarget, "client connected");
    if (live->load() >= options.max_clients) {
      // Extra clients are turned away; a running tunnel must never lose its service to them.
      logging::log_event(Level::Warn, kPipeTarget, "too many clients; connection closed",
                         {logging::number("limit", options.max_clients)});
      continue;
    }
    ++*live;
    auto stream = std::make_shared<AsioByteStream<platform::PipeStream>>(std::move(*accepted));
    asio::co_spawn(asio::make_strand(executor), run_client(std::move(stream), engine, options.limits),
                   [live](std::exception_ptr) { --*live; });
  }
}

}  // namespace tessaline::tunneld::pipe
