#pragma once
// One panel exchange as a loop of hops through the platform's HTTP stack: the reply's head
// inspected before its body is read, the body capped, redirects checked before they are followed.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "tessaline/desktop/api/panel_transport.hpp"
#include "tessaline/platform/http_hop.hpp"

namespace tessaline::desktop::api {

class Transfer : private platform::HttpHopReader {
 public:
  Transfer(const HttpClient& client, std::string_view base_url, const PanelRequest& request);

  // Sends the request and follows its redirects to the outcome.
  SendOutcome run(std::stop_token stop = {});

 private:
  enum class Stop { None, Redirect, BodyNotNeeded, TooLarge };

  bool on_head(const platform::HttpHead& head) override;
  bool on_body(std::string_view piece) override;
  bool body_wanted() const;
  std::optional<SendFailure> check_before_sending() const;
  SendOutcome finish(std::optional<platform::HttpHopFailure> failure);
  // A failure, or nothing when the next hop is ready.
  std::optional<SendFailure> follow_redirect();

  const HttpClient& client_;
  std::string panel_origin_;
  const PanelRequest& request_;
  std::chrono::steady_clock::time_point deadline_;

  // The current hop.
  std::string url_;
  bool post_ = false;
  bool with_body_ = false;
  bool with_credentials_ = true;
  int redirects_ = 0;

  // The reply of the current hop.
  std::optional<platform::HttpHead> head_;
  std::string body_;
  Stop stop_ = Stop::None;
};

}  // namespace tessaline::desktop::api
