#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

#include "connection_task.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {

struct TunneldClient::Shared {
  std::shared_ptr<RequestQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  TunneldClientTimings timings;
  std::unique_ptr<ConnectionTask> task;  // declared last: ends first
};

TunneldClient TunneldClient::start(PipeOpener open_pipe, std::shared_ptr<EventEmitter> events,
                                   TunneldClientTimings timings) {
  auto shared = std::make_shared<Shared>();
  shared->queue = std::make_shared<RequestQueue>(kTunneldQueueCapacity);
  shared->next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  shared->timings = timings;
  shared->task = std::make_unique<ConnectionTask>(std::move(open_pipe), std::move(events), shared->queue,
                                                  shared->next_id, timings);
  shared->task->start();
  return TunneldClient(std::move(shared));
}

std::expected<protocol::Response, CommandError> TunneldClient::request(protocol::Request request) {
  auto deadline = Clock::now() + shared_->timings.reply_wait;
  auto pending = std::make_shared<PendingRequest>(std::move(request), shared_->next_id->fetch_add(1));

  switch (shared_->queue->push(pending, deadline)) {
    case RequestQueue::PushResult::Closed: return std::unexpected(CommandError::internal(std::string(kClientGoneText)));
    case RequestQueue::PushResult::TimedOut: return std::unexpected(CommandError::internal(std::string(kTimedOutText)));
    case RequestQueue::PushResult::Queued: break;
  }

  switch (pending->wait_until(deadline)) {
    case PendingRequest::Outcome::TimedOut:
      shared_->queue->remove(pending.get());  // frees its place if it never left the queue
      return std::unexpected(CommandError::internal(std::string(kTimedOutText)));
    case PendingRequest::Outcome::Dropped:
      return std::unexpected(CommandError::internal(std::string(kDroppedText)));
    case PendingRequest::Outcome::Answered: break;
  }
  auto reply = pending->take_reply();
  if (auto* error = std::get_if<protocol::response::Error>(&reply)) {
    return std::unexpected(CommandError::internal(std::string(kServiceErrorPrefix) + error->message));
  }
  return reply;
}

}  // namespace tessaline::desktop
