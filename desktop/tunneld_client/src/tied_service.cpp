#include "tied_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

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
      asio::co_spawn(
          context_,
          [child = std::make_shared<platform::ChildProcess>(std::move(*child)), ended]() -> asio::awaitable<void> {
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

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

Result<void> start_tied_service(const std::filesystem::path& program, std::function<void(std::string)> ended) {
  // Made on first use and ended with the program, after everything made before it.
  static Keeper keeper;
  return keeper.start(program, std::move(ended));
}

}  // namespace tessaline::desktop
