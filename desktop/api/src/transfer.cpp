#include "transfer.hpp"

#include <algorithm>

#include "url_policy.hpp"

namespace tessaline::desktop::api {
namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

SendFailure::Kind kind_of(platform::HttpHopFailure::Kind kind) {
  switch (kind) {
    case platform::HttpHopFailure::Kind::Connect:
      return SendFailure::Kind::Connect;
    case platform::HttpHopFailure::Kind::Timeout:
      return SendFailure::Kind::Timeout;
    default:
      return SendFailure::Kind::Other;
  }
}

}  // namespace

Transfer::Transfer(const HttpClient& client, std::string_view base_url, const PanelRequest& request)
    : client_(client),
      panel_origin_(base_url),
      request_(request),
      deadline_(std::min(Clock::now() + request.total_timeout.value_or(client.settings().total_timeout),
                         request.deadline.value_or(Clock::time_point::max()))),
      url_(join_url(base_url, request.path)),
      post_(request.method == Method::Post),
      with_body_(request.json_body.has_value()),
      with_credentials_(request.token.has_value()) {}

std::optional<SendFailure> Transfer::check_before_sending() const {
  if (auto origin = check_panel_origin(panel_origin_); !origin) {
    return SendFailure{SendFailure::Kind::Other, origin.error().message};
  }
  // Checked before anything is built: a control byte would start another header line.
  if (with_credentials_ && (!valid_header_value(*request_.token) || !valid_header_value(request_.device_id))) {
    return SendFailure{SendFailure::Kind::Other, "builder error: invalid header value"};
  }
  return std::nullopt;
}

SendOutcome Transfer::run(std::stop_token call_stop) {
  // Each hop ends early when either the call's own token or the client's stop is set.
  std::stop_source stop;
  const auto forward = [&stop] { stop.request_stop(); };
  const std::stop_callback on_call_stop(call_stop, forward);
  const std::stop_callback on_client_stop(client_.stop_token(), forward);
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(SendFailure{SendFailure::Kind::Other, "the operation was cancelled"});
    if (auto failed = check_before_sending()) return std::unexpected(std::move(*failed));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return std::unexpected(SendFailure{SendFailure::Kind::Timeout, "operation timed out"});

    platform::HttpHopRequest hop;
    hop.post = post_;
    hop.url = url_;
    if (with_credentials_) {
      hop.headers.emplace_back("Authorization", "Bearer " + *request_.token);
      hop.headers.emplace_back("X-Device-Id", request_.device_id);
    }
    // The only content type is JSON, and only with a body.
    if (with_body_) {
      hop.headers.emplace_back("Content-Type", "application/json");
      hop.body = *request_.json_body;
    }
    hop.timeout = left;
    hop.connect_timeout = client_.settings().connect_timeout;
    // A POST whose pooled connection died before any reply could be resent by the stack; it must
    // never go out twice, so it always gets a connection of its own.
    hop.fresh_connection = post_;
    hop.stop = stop.get_token();

    head_.reset();
    body_.clear();
    stop_ = Stop::None;
    auto failure = client_.session().exchange(hop, *this);
    if (stop_ != Stop::Redirect) return finish(std::move(failure));
    if (auto failed = follow_redirect()) return std::unexpected(std::move(*failed));
  }
}

bool Transfer::on_head(const platform::HttpHead& head) {
  head_ = head;
  if (is_redirect(head.status) && head.location) {
    stop_ = Stop::Redirect;
    return false;
  }
  if (!body_wanted()) {
    stop_ = Stop::BodyNotNeeded;
    return false;
  }
  return true;
}

bool Transfer::body_wanted() const {
  if (is_success(head_->status)) return request_.result_needed;
  if (head_->status == 401 && request_.unauthorized_is_final) return false;
  return true;
}

bool Transfer::on_body(std::string_view piece) {
  if (body_.size() + piece.size() > kMaxBodyBytes) {
    stop_ = Stop::TooLarge;
    return false;
  }
  body_.append(piece);
  return true;
}

SendOutcome Transfer::finish(std::optional<platform::HttpHopFailure> failure) {
  if (!head_) {
    if (!failure) return std::unexpected(SendFailure{SendFailure::Kind::Other, "no reply received"});
    return std::unexpected(SendFailure{kind_of(failure->kind), std::move(failure->message)});
  }
  PanelReply reply{head_->status, {}, head_->retry_after};
  if (stop_ == Stop::BodyNotNeeded) return reply;
  if (failure || stop_ == Stop::TooLarge) {
    // An error reply whose body cannot be read counts as one without a body.
    if (!is_success(head_->status)) return reply;
    if (stop_ == Stop::TooLarge) {
      return std::unexpected(SendFailure{SendFailure::Kind::Other, "response body larger than 4 MiB"});
    }
    return std::unexpected(SendFailure{kind_of(failure->kind), std::move(failure->message)});
  }
  reply.body = std::move(body_);
  return reply;
}

std::optional<SendFailure> Transfer::follow_redirect() {
  if (++redirects_ > kMaxRedirects) return SendFailure{SendFailure::Kind::Other, "too many redirects (more than 10)"};
  auto target = resolve_location(url_, *head_->location);
  if (!target) return SendFailure{SendFailure::Kind::Other, "redirect to an invalid URL refused"};
  if (auto allowed = check_redirect_target(panel_origin_, url_, *target); !allowed) {
    return SendFailure{SendFailure::Kind::Other, allowed.error().message};
  }
  // The credentials stay with the panel's own origin.
  if (url_parts(*target) != url_parts(join_url(panel_origin_, "/"))) with_credentials_ = false;
  // As browsers do: 303 always, and 301/302 after a POST, go on as a GET without a body.
  const int status = head_->status;
  if (status == 303 || ((status == 301 || status == 302) && post_)) {
    post_ = false;
    with_body_ = false;
  }
  // A POST and its body (a password, say) go only to the origin they were meant for.
  if (post_ && url_parts(*target) != url_parts(url_)) {
    return SendFailure{SendFailure::Kind::Other, "redirect of a POST to another origin refused"};
  }
  url_ = std::move(*target);
  return std::nullopt;
}

}  // namespace tessaline::desktop::api
