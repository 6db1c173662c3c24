#include "tessaline/desktop/api/panel_transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "transfer.hpp"

namespace tessaline::desktop::api {

SendOutcome send(const HttpClient& client, std::string_view base_url, const PanelRequest& request) {
  return Transfer(client, base_url, request).run();
}

void send_all(const HttpClient& client, std::string_view base_url, std::span<const PanelRequest> requests,
              std::size_t parallel, const std::function<bool(std::size_t, SendOutcome)>& done) {
  struct Finished {
    std::size_t index;
    SendOutcome outcome;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Finished> finished;
  std::size_t next = 0;
  std::stop_source stop;

  // Each worker takes the next request until none is left or the caller has had enough.
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (stop.stop_requested() || next >= requests.size()) return;
        i = next++;
      }
      auto outcome = Transfer(client, base_url, requests[i]).run(stop.get_token());
      {
        std::lock_guard lock(mutex);
        finished.push_back({i, std::move(outcome)});
      }
      changed.notify_one();
    }
  };

  std::vector<std::thread> workers;
  const std::size_t wanted = std::min(std::max<std::size_t>(parallel, 1), requests.size());
  for (std::size_t w = 0; w < wanted && wanted > 1; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at a time
    }
  }
  if (workers.empty()) {  // one at a time on the calling thread
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!done(i, Transfer(client, base_url, requests[i]).run())) return;
    }
    return;
  }

  // `done` runs on the calling thread, in completion order; when it returns false the hops still
  // running are cancelled and nothing further is reported.
  for (std::size_t reported = 0; reported < requests.size(); ++reported) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !finished.empty(); });
    Finished item = std::move(finished.front());
    finished.pop_front();
    lock.unlock();
    if (!done(item.index, std::move(item.outcome))) {
      stop.request_stop();
      break;
    }
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace tessaline::desktop::api
