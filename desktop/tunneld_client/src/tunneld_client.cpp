/*
 * Implements the client's front end. start builds one shared state holding the request queue, an
 * id counter, a deadline watcher and the connection task, and then starts the task. Each request
 * becomes a PendingRequest with the next id and a deadline of its start time plus reply_wait. It
 * is pushed to the queue for the connection task and, once queued, watched for its deadline. Its
 * outcome reaches the caller through reply_of or the greeting mapping, and request blocks on a
 * promise for callers that need the answer in line.
 */
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

#include <future>

#include "connection_task.hpp"
#include "deadline_watcher.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {
namespace {

TunnelReply internal(std::string_view text) { return std::unexpected(CommandError::internal(std::string(text))); }

// The one mapping from a request's outcome to what its caller sees. A request that timed out
// while the pipe could not be opened is told why.
TunnelReply reply_of(PendingRequest::Outcome outcome, std::optional<protocol::Response> response,
                     const DownReason& down) {
  switch (outcome) {
    case PendingRequest::Outcome::TimedOut:
    // Unsent and timed-out requests are told the down reason when one is recorded, and otherwise
    // the plain time-out text.
    case PendingRequest::Outcome::Unsent: return internal(down.get().value_or(std::string(kTimedOutText)));
    case PendingRequest::Outcome::Dropped: return internal(kDroppedText);
    case PendingRequest::Outcome::ClientGone: return internal(kClientGoneText);
    case PendingRequest::Outcome::Answered: break;
  }
  // Answered comes with a response; an Error from the service becomes a command error that carries
  // the prefix and the service's message.
  if (auto* error = std::get_if<protocol::response::Error>(&*response)) {
    return internal(std::string(kServiceErrorPrefix) + error->message);
  }
  return std::move(*response);
}

}  // namespace

struct TunneldClient::Shared {
  std::shared_ptr<RequestQueue> queue;
  // Shared with the connection task; ids start at 1, and each request takes the next one with
  // fetch_add.
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  TunneldClientTimings timings;
  // Read through get by reply_of and service_gone; a value means a reason for the service being
  // down is recorded.
  std::shared_ptr<DownReason> down = std::make_shared<DownReason>();
  std::unique_ptr<DeadlineWatcher> watcher;
  std::unique_ptr<ConnectionTask> task;  // declared last: ends first
};

TunneldClient TunneldClient::start(PipeOpener open_pipe, std::shared_ptr<EventEmitter> events,
                                   TunneldClientTimings timings) {
  auto shared = std::make_shared<Shared>();
  shared->queue = std::make_shared<RequestQueue>(kTunneldQueueCapacity);
  shared->next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  shared->timings = timings;
  // Runs when a request's deadline passes: the request is expired first, then taken out of the
  // queue.
  shared->watcher = std::make_unique<DeadlineWatcher>([queue = shared->queue](const auto& request) {
    request->expire();
    queue->remove(request.get());  // frees its place if it never left the queue
  });
  shared->task = std::make_unique<ConnectionTask>(std::move(open_pipe), std::move(events), shared->queue,
                                                  shared->next_id, timings, shared->down);
  shared->task->start();
  return TunneldClient(std::move(shared));
}

namespace {

void send(TunneldClient::Shared& shared, protocol::Request request, Clock::time_point started,
          PendingRequest::Done done) {
  // The deadline counts from the caller's start time, not from now; e.g. a start at t with a
  // reply_wait of 5 s gives t + 5 s, so time spent before this call counts against it.
  auto pending = std::make_shared<PendingRequest>(std::move(request), shared.next_id->fetch_add(1),
                                                  started + shared.timings.reply_wait, std::move(done));
  // A closed queue refuses the request at once, and such a request is never handed to the watcher.
  if (shared.queue->push(pending) == RequestQueue::PushResult::Closed) {
    pending->refuse();
    return;
  }
  shared.watcher->watch(pending);
}

}  // namespace

void TunneldClient::request_async(protocol::Request request, std::chrono::steady_clock::time_point started,
                                  TunnelReplyHandler done) {
  send(*shared_, std::move(request), started,
       [done = std::move(done), down = shared_->down](PendingRequest::Outcome outcome,
                                                      std::optional<protocol::Response> response) {
         done(reply_of(outcome, std::move(response), *down));
       });
}

void TunneldClient::greet(std::chrono::steady_clock::time_point started, std::function<void(Greeting)> done) {
  send(*shared_, protocol::request::Hello{}, started,
       [done = std::move(done)](PendingRequest::Outcome outcome, std::optional<protocol::Response>) {
         switch (outcome) {
           case PendingRequest::Outcome::Answered: return done(Greeting::Answered);
           case PendingRequest::Outcome::Dropped: return done(Greeting::Dropped);
           case PendingRequest::Outcome::TimedOut: return done(Greeting::Unanswered);
           case PendingRequest::Outcome::Unsent: return done(Greeting::Unsent);
           case PendingRequest::Outcome::ClientGone: break;
         }
         done(Greeting::ClientGone);
       });
}

// Ends the receiver's current sleep_for on the queue at once, or its next one.
void TunneldClient::reopen_now() { shared_->queue->retry_now(); }

// True while a down reason is recorded.
bool TunneldClient::service_gone() const { return shared_->down->get().has_value(); }

TunnelReply TunneldClient::request(protocol::Request request) {
  auto promise = std::make_shared<std::promise<TunnelReply>>();
  auto reply = promise->get_future();
  // The handler holds the promise through a shared pointer, so the promise outlives this frame
  // wherever the handler runs; get blocks until the handler sets the value.
  request_async(std::move(request), Clock::now(), [promise](TunnelReply result) { promise->set_value(std::move(result)); });
  return reply.get();
}

}  // namespace tessaline::desktop
