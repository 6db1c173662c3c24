#include "tessaline/desktop/api/panel_transport.hpp"

#include <deque>
#include <memory>
#include <vector>

#include "transfer.hpp"

namespace tessaline::desktop::api {
namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

SendOutcome send(const HttpClient& client, std::string_view base_url, const PanelRequest& request) {
  SendOutcome result = std::unexpected(SendFailure{SendFailure::Kind::Other, "not sent"});
  send_all(client, base_url, std::span(&request, 1), 1, [&result](std::size_t, SendOutcome outcome) {
    result = std::move(outcome);
    return true;
  });
  return result;
}

void send_all(const HttpClient& client, std::string_view base_url, std::span<const PanelRequest> requests,
              std::size_t parallel, const std::function<bool(std::size_t, SendOutcome)>& done) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!done(i, std::unexpected(SendFailure{SendFailure::Kind::Other, "out of memory"}))) return;
    }
    return;
  }
  std::vector<std::unique_ptr<Transfer>> transfers(requests.size());
  std::size_t next = 0;
  std::size_t active = 0;

  // Starts queued requests up to the limit; false once `done` asked to stop.
  const auto fill = [&]() -> bool {
    while (active < std::max<std::size_t>(parallel, 1) && next < requests.size()) {
      const std::size_t i = next++;
      transfers[i] = std::make_unique<Transfer>(client, base_url, requests[i]);
      if (auto failed = transfers[i]->prepare()) {
        transfers[i].reset();
        if (!done(i, std::unexpected(std::move(*failed)))) return false;
        continue;
      }
      curl_multi_add_handle(multi.get(), transfers[i]->handle());
      ++active;
    }
    return true;
  };
  const auto abandon = [&] {
    for (auto& transfer : transfers) {
      if (transfer && transfer->handle() != nullptr) curl_multi_remove_handle(multi.get(), transfer->handle());
      transfer.reset();
    }
  };

  if (!fill()) return abandon();
  while (active > 0) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi.get(), easy);
      std::size_t i = 0;
      while (transfers[i].get() != transfer) ++i;
      auto outcome = transfer->finish(code);
      if (!outcome) {  // the next hop of a redirect
        curl_multi_add_handle(multi.get(), transfer->handle());
        continue;
      }
      transfers[i].reset();
      --active;
      if (!done(i, std::move(*outcome))) return abandon();
      if (!fill()) return abandon();
    }
    if (active > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
}

}  // namespace tessaline::desktop::api
