#pragma once
// One panel exchange as a small state machine over libcurl transfers: one transfer per hop, the
// reply's head inspected before its body is read, redirects checked before they are followed.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {

class Transfer {
 public:
  Transfer(const HttpClient& client, std::string_view base_url, const PanelRequest& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Prepares the next hop's handle; a failure here means nothing was sent.
  std::optional<SendFailure> prepare();
  CURL* handle() const { return easy_.get(); }

  // Called once the hop's handle is done: the outcome, or nothing when another hop is prepared.
  std::optional<SendOutcome> finish(CURLcode code);

 private:
  enum class Stop { None, Redirect, BodyNotNeeded, TooLarge };

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  bool head_complete();
  bool body_wanted() const;
  std::optional<SendOutcome> follow_redirect();
  SendFailure failure(CURLcode code) const;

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
  CurlEasy easy_;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text_{};

  // The reply of the current hop.
  bool head_done_ = false;
  long status_ = 0;
  std::optional<std::string> retry_after_;
  std::optional<std::string> location_;
  std::string body_;
  Stop stop_ = Stop::None;
};

}  // namespace tessaline::desktop::api
