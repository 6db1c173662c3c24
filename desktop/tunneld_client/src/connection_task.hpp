#pragma once
// The one long-lived task that owns the connection to the service: open, write the queued
// requests one line at a time, and on any end of the connection fail the waiting requests,
// wait, and open again. Each connection has a reader thread that completes replies and relays
// events; its end wakes this task at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "down_reason.hpp"
#include "pending_table.hpp"
#include "request_queue.hpp"
#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

namespace tessaline::desktop {

class ConnectionTask {
 public:
  ConnectionTask(PipeOpener open_pipe, std::shared_ptr<EventEmitter> events, std::shared_ptr<RequestQueue> queue,
                 std::shared_ptr<std::atomic<std::uint64_t>> next_id, TunneldClientTimings timings,
                 std::shared_ptr<DownReason> down);
  ~ConnectionTask();  // closes the queue and joins

  void start();

 private:
  void run();
  void serve(PipeConnection& connection, bool reopened);
  void read(PipeConnection& connection);
  void handle_reply(std::uint64_t id, protocol::Response response);
  bool write_request(PipeConnection& connection, const std::shared_ptr<PendingRequest>& request);
  void emit(std::string_view name, std::string payload);

  const PipeOpener open_pipe_;
  const std::shared_ptr<EventEmitter> events_;
  const std::shared_ptr<RequestQueue> queue_;
  const std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  const TunneldClientTimings timings_;
  const std::shared_ptr<DownReason> down_;
  PendingTable pending_;

  std::mutex current_mutex_;
  PipeConnection* current_ = nullptr;  // for shut_down() at closure
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace tessaline::desktop
