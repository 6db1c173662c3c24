#include "transfer.hpp"

#include <algorithm>
#include <cstring>

#include "url_policy.hpp"

namespace tessaline::desktop::api {
namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

SendFailure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return SendFailure::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return SendFailure::Kind::Connect;
    default:
      return SendFailure::Kind::Other;
  }
}

}  // namespace

Transfer::Transfer(const HttpClient& client, std::string_view base_url, const PanelRequest& request)
    : client_(client),
      panel_origin_(base_url),
      request_(request),
      deadline_(Clock::now() + request.total_timeout.value_or(client.settings().total_timeout)),
      url_(join_url(base_url, request.path)),
      post_(request.method == Method::Post),
      with_body_(request.json_body.has_value()),
      with_credentials_(request.token.has_value()) {}

Transfer::~Transfer() {
  easy_.reset();
  curl_slist_free_all(headers_);
}

std::optional<SendFailure> Transfer::prepare() {
  if (auto origin = check_panel_origin(panel_origin_); !origin) {
    return SendFailure{SendFailure::Kind::Other, origin.error().message};
  }
  // Checked before anything is built: a control byte would start another header line.
  if (with_credentials_ && (!valid_header_value(*request_.token) || !valid_header_value(request_.device_id))) {
    return SendFailure{SendFailure::Kind::Other, "builder error: invalid header value"};
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) return SendFailure{SendFailure::Kind::Timeout, "operation timed out"};

  easy_ = client_.new_transfer();
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  if (!easy_) return SendFailure{SendFailure::Kind::Other, "out of memory"};
  head_done_ = false;
  status_ = 0;
  retry_after_.reset();
  location_.reset();
  body_.clear();
  stop_ = Stop::None;
  error_text_.fill('\0');

  CURL* h = easy_.get();
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(left, client_.settings().connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);

  std::string authorization, device;
  if (with_credentials_) {
    authorization = "Authorization: Bearer " + *request_.token;
    device = "X-Device-Id: " + request_.device_id;
    headers_ = curl_slist_append(headers_, authorization.c_str());
    headers_ = curl_slist_append(headers_, device.c_str());
  }
  // The only content type is JSON, and only with a body; no 100-continue round trip.
  headers_ = curl_slist_append(headers_, with_body_ ? "Content-Type: application/json" : "Content-Type:");
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);

  if (post_) {
    // libcurl resends a request whose pooled connection died before any reply; a POST must never
    // go out twice, so it always gets a connection of its own.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const char* body = with_body_ ? request_.json_body->c_str() : "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(with_body_ ? request_.json_body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  return std::nullopt;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new reply head (after a 1xx one)
    self->retry_after_.reset();
    self->location_.reset();
  } else if (line == "\r\n" || line == "\n") {
    if (!self->head_complete()) return 0;  // stop here: the body is not read
  } else if (name_is(line, "retry-after")) {
    self->retry_after_ = std::string(trim_ows(line.substr(std::strlen("retry-after:"))));
  } else if (name_is(line, "location")) {
    self->location_ = std::string(trim_ows(line.substr(std::strlen("location:"))));
  }
  return n;
}

bool Transfer::head_complete() {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an informational head; the real one follows
  head_done_ = true;
  status_ = status;
  if (is_redirect(status) && location_) {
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
  if (status_ >= 200 && status_ <= 299) return request_.result_needed;
  if (status_ == 401 && request_.unauthorized_is_final) return false;
  return true;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  if (self->body_.size() + n > kMaxBodyBytes) {
    self->stop_ = Stop::TooLarge;
    return 0;
  }
  self->body_.append(data, n);
  return n;
}

SendFailure Transfer::failure(CURLcode code) const {
  std::string text = error_text_[0] != '\0' ? std::string(error_text_.data()) : curl_easy_strerror(code);
  return SendFailure{kind_of(code), std::move(text)};
}

std::optional<SendOutcome> Transfer::finish(CURLcode code) {
  if (stop_ == Stop::Redirect) return follow_redirect();
  if (!head_done_) {
    if (code == CURLE_OK) return std::unexpected(SendFailure{SendFailure::Kind::Other, "no reply received"});
    return std::unexpected(failure(code));
  }
  PanelReply reply{static_cast<std::uint16_t>(status_), {}, retry_after_};
  const bool success = status_ >= 200 && status_ <= 299;
  if (stop_ == Stop::BodyNotNeeded) return reply;
  if (code != CURLE_OK) {
    // An error reply whose body cannot be read counts as one without a body.
    if (!success) return reply;
    if (stop_ == Stop::TooLarge) {
      return std::unexpected(SendFailure{SendFailure::Kind::Other, "response body larger than 4 MiB"});
    }
    return std::unexpected(failure(code));
  }
  reply.body = std::move(body_);
  return reply;
}

std::optional<SendOutcome> Transfer::follow_redirect() {
  if (++redirects_ > kMaxRedirects) {
    return std::unexpected(SendFailure{SendFailure::Kind::Other, "too many redirects (more than 10)"});
  }
  auto target = resolve_location(url_, *location_);
  if (!target) return std::unexpected(SendFailure{SendFailure::Kind::Other, "redirect to an invalid URL refused"});
  if (auto allowed = check_redirect_target(panel_origin_, url_, *target); !allowed) {
    return std::unexpected(SendFailure{SendFailure::Kind::Other, allowed.error().message});
  }
  // The credentials stay with the panel's own origin.
  if (url_parts(*target) != url_parts(join_url(panel_origin_, "/"))) with_credentials_ = false;
  // As browsers do: 303 always, and 301/302 after a POST, go on as a GET without a body.
  if (status_ == 303 || ((status_ == 301 || status_ == 302) && post_)) {
    post_ = false;
    with_body_ = false;
  }
  url_ = std::move(*target);
  if (auto failed = prepare()) return std::unexpected(std::move(*failed));
  return std::nullopt;
}

}  // namespace tessaline::desktop::api
