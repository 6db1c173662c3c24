#include "connection_task.hpp"

#include <array>

#include "tessaline/common/line.hpp"
#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/desktop/tunneld_client/server_line.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {

ConnectionTask::ConnectionTask(PipeOpener open_pipe, std::shared_ptr<EventEmitter> events,
                               std::shared_ptr<RequestQueue> queue,
                               std::shared_ptr<std::atomic<std::uint64_t>> next_id, TunneldClientTimings timings,
                               std::shared_ptr<DownReason> down)
    : open_pipe_(std::move(open_pipe)),
      events_(std::move(events)),
      queue_(std::move(queue)),
      next_id_(std::move(next_id)),
      timings_(timings),
      down_(std::move(down)) {}

ConnectionTask::~ConnectionTask() {
  queue_->close();
  {
    std::lock_guard lock(current_mutex_);
    closing_ = true;
    if (current_) current_->shut_down();
  }
  if (thread_.joinable()) thread_.join();
}

void ConnectionTask::start() { thread_ = std::thread([this] { run(); }); }

void ConnectionTask::run() {
  for (int attempt = 1;; ++attempt) {
    auto connection = open_pipe_();
    // Requests that wait in vain are told why, not only that the time passed.
    down_->set(connection ? std::nullopt : service_down_text(connection.error()));
    if (connection) {
      bool closing;
      {
        std::lock_guard lock(current_mutex_);
        closing = closing_;
        current_ = connection->get();
      }
      if (!closing) serve(**connection, attempt > 1);
      std::lock_guard lock(current_mutex_);
      current_ = nullptr;
    }
    // Whatever ended the connection, nobody waits for a reply on it any longer.
    pending_.drop_all();
    if (!queue_->sleep_for(timings_.reopen_delay)) return;
  }
}

void ConnectionTask::serve(PipeConnection& connection, bool reopened) {
  queue_->clear_wake();
  std::thread reader([this, &connection] { read(connection); });

  // After a reopen the page may hold a state that has changed meanwhile: read it again.
  bool writing = true;
  if (reopened) {
    auto status = std::make_shared<PendingRequest>(protocol::request::Status{}, next_id_->fetch_add(1),
                                                   Clock::time_point::max(), nullptr, true);
    status->claim_for_write();
    writing = write_request(connection, status);
  }

  while (writing) {
    auto next = queue_->next();
    auto* request = std::get_if<std::shared_ptr<PendingRequest>>(&next);
    if (!request) break;  // the reader ended, or the client is closing
    if (!(*request)->claim_for_write()) continue;  // timed out while queued: never write it
    writing = write_request(connection, *request);
  }

  connection.shut_down();
  reader.join();
}

bool ConnectionTask::write_request(PipeConnection& connection, const std::shared_ptr<PendingRequest>& request) {
  // Registered before the line goes out, so that a fast reply finds it.
  pending_.insert(request);
  std::string line = protocol::format_client_message(protocol::ClientMessage{request->id(), request->request()});
  line.push_back('\n');
  if (connection.write_all(line)) return true;
  if (auto failed = pending_.take(request->id())) failed->drop();
  return false;
}

void ConnectionTask::read(PipeConnection& connection) {
  LineSplitter splitter;
  std::array<char, 8192> buffer{};
  auto handle = [&](std::string_view line) {
    auto action = read_server_line(line);
    if (auto* reply = std::get_if<LineReply>(&action)) {
      handle_reply(reply->request_id, std::move(reply->response));
    } else if (auto* event = std::get_if<LineEvent>(&action)) {
      emit(event->name, std::move(event->payload_json));
    }
  };
  for (;;) {
    auto got = connection.read_some(buffer);
    if (!got || *got == 0) {
      // A last line without its line feed still counts.
      if (got) {
        if (auto rest = splitter.take_rest(); rest && is_valid_utf8(*rest)) handle(*rest);
      }
      break;
    }
    splitter.append(std::string_view(buffer.data(), *got));
    bool broken = false;
    while (auto line = splitter.next_line()) {
      if (!is_valid_utf8(*line)) {
        broken = true;  // not a line of this protocol: give up the connection
        break;
      }
      handle(*line);
    }
    if (broken) break;
  }
  // Wake the writing side: the connection is over, its waiters fail now and it reopens.
  queue_->wake();
}

void ConnectionTask::handle_reply(std::uint64_t id, protocol::Response response) {
  auto request = pending_.take(id);
  if (!request) return;  // nobody waits for it (any more)
  if (request->relay_status()) {
    if (auto* status = std::get_if<protocol::response::Status>(&response)) {
      emit(kStateEvent, status_snapshot_json(status->snapshot));
    }
    return;
  }
  request->answer(std::move(response));
}

void ConnectionTask::emit(std::string_view name, std::string payload) {
  if (events_) events_->emit(name, std::move(payload));
}

}  // namespace tessaline::desktop
