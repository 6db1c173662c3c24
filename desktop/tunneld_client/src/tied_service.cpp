#include "tied_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>
#include <vector>

#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::desktop {
namespace {

// A child tied to our life ends with the thread that started it, so such children are started
// from one thread that lives as long as the process. It also reaps them when they end.
class Keeper {
 public:
  Keeper() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  // Its end is the children's end (they are tied to this thread).
  ~Keeper() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }

  Result<void> start(const std::filesystem::path& program, std::function<void(std::string)> ended) {
    auto started = asio::post(context_, asio::use_future([this, program, ended = std::move(ended)]() -> Result<void> {
      platform::ProcessSpec spec{.program = program, .args = {"run"}, .die_with_parent = true};
      auto child = platform::start_process(context_.get_executor(), spec);
      if (!child) return std::unexpected(child.error());
      // The service we start is one the pipe client may talk to, whoever else it runs as.
      platform::accept_as_pipe_server(*child);
      auto shared = std::make_shared<platform::ChildProcess>(std::move(*child));
      std::erase_if(children_, [](const auto& kept) { return kept.expired(); });
      children_.push_back(shared);
      asio::co_spawn(
          context_,
          [child = std::move(shared), ended]() -> asio::awaitable<void> {
            auto status = co_await child->wait();
            // Only now: until its end the kept handle stops its id from passing to another process.
            platform::forget_pipe_server(*child);
            if (ended) ended(status ? platform::exit_status_text(*status) : status.error().message);
          },
          asio::detached);
      return {};
    }));
    return started.get();
  }

  void end_all() {
    asio::post(context_, asio::use_future([this] {
      for (const auto& kept : children_)
        if (auto child = kept.lock()) child->kill();
    })).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::weak_ptr<platform::ChildProcess>> children_;  // the context thread's
  std::thread thread_;
};

Keeper& keeper() {
  // Made on first use and ended with the program, after everything made before it.
  static Keeper keeper;
  return keeper;
}

}  // namespace

Result<void> start_tied_service(const std::filesystem::path& program, std::function<void(std::string)> ended) {
  return keeper().start(program, std::move(ended));
}

void end_tied_services() { keeper().end_all(); }

}  // namespace tessaline::desktop
