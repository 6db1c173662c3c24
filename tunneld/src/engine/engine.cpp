#include "engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace tessaline::tunneld {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Broadcasts the newest snapshot after every change of the cell.
asio::awaitable<void> run_status_publisher(StatusCell status, EventBroadcast events) {
  auto watcher = status.watch(co_await asio::this_coro::executor);
  while (true) {
    bool changed = co_await watcher->changed();
    if (!changed) break;
    events.send(protocol::event::StateChanged{watcher->current_and_mark()});
  }
}

}  // namespace

struct Engine::Shared {
  StatusCell status{protocol::StatusSnapshot{}};
  EventBroadcast events{kEventCapacity};
};

Engine::Engine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Engine Engine::create(const asio::any_io_executor& executor) {
  Engine engine(std::make_shared<Shared>());
  asio::co_spawn(executor, run_status_publisher(engine.shared_->status, engine.shared_->events),
                 asio::detached);
  return engine;
}

asio::awaitable<protocol::Response> Engine::handle_request(protocol::Request request) const {
  namespace req = protocol::request;
  namespace res = protocol::response;
  co_return std::visit(Overloaded{
                           [](const req::Hello&) -> protocol::Response { return res::Hello{protocol::kServiceVersion}; },
                           [this](const req::Status&) -> protocol::Response { return res::Status{status()}; },
                           [](const auto&) -> protocol::Response { return res::Ok{}; },
                       },
                       request);
}

protocol::StatusSnapshot Engine::status() const { return shared_->status.get(); }
void Engine::set_status(protocol::StatusSnapshot snapshot) const { shared_->status.set(std::move(snapshot)); }
const StatusCell& Engine::status_cell() const { return shared_->status; }

EventReceiver Engine::subscribe(const asio::any_io_executor& executor) const {
  return shared_->events.subscribe(executor);
}

const EventBroadcast& Engine::events() const { return shared_->events; }

}  // namespace tessaline::tunneld
