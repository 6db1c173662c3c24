// One HTTP hop over WinHTTP, the system's HTTP stack: blocking calls on a shared session (its
// connection pool), redirects, cookies and automatic authentication off, TLS verified by the
// system. The blocking calls see no stop and no deadline of their own (a reply trickled a byte at
// a time never trips a per-call time-out), so they run on a thread of the hop's own while the
// caller waits for their results, its deadline and its stop: when either comes first, the caller
// returns at once and the hop is cancelled. Its thread must end too, or threads, sockets and the
// request's body pile up behind a server that trickles: the request's socket limits are cut to
// the least (a stack that cannot cancel a call in progress, as Wine's, ends it at the next piece
// that comes, or at the limit the call started with) and the request handle is closed (WinHTTP's
// way to cancel a call in progress).

#include "tessaline/platform/http_hop.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tessaline/common/line.hpp"
#include "tessaline/platform/os_error.hpp"
#include "http_failure.hpp"
#include "http_hop_shared.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpHopFailure::Kind;
using win::HopShared;

class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  Internet(Internet&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Internet& operator=(Internet&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Internet() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  HINTERNET release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

HttpHopFailure failure(DWORD code) { return win::http_hop_failure(code); }
HttpHopFailure last_failure() { return failure(::GetLastError()); }

constexpr auto kStackGrace = std::chrono::milliseconds(100);

DWORD whole_ms(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
}

// A custom header of the reply, if it came.
std::optional<std::string> reply_header(HINTERNET request, const wchar_t* name) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return win::from_wide(value);
}

// WinHttpAddRequestHeadersEx (Windows 10 2004 on; not in Wine) takes header names and values as
// the bytes they are when its Unicode flag is not set.
struct NarrowHeader {
  const char* name;
  const char* value;
};
using AddHeadersEx = DWORD(WINAPI*)(HINTERNET, DWORD, ULONGLONG, ULONGLONG, DWORD, NarrowHeader*);

AddHeadersEx add_headers_ex() {
  static const AddHeadersEx function = [] {
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<AddHeadersEx>(
                                   reinterpret_cast<void*>(::GetProcAddress(module, "WinHttpAddRequestHeadersEx")));
  }();
  return function;
}

// The request's own header lines for the wide interface, which the stack sends as UTF-8: a value
// that is not UTF-8 text could not go out as the bytes it is, so it is refused.
std::expected<std::wstring, std::string> wide_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::wstring out;
  for (const auto& [name, value] : headers) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
      return std::unexpected("builder error: a header value that is not UTF-8 text cannot be sent by this system's "
                             "HTTP stack");
    }
    out += win::to_wide(name + ": " + value + "\r\n");
  }
  return out;
}

HINTERNET open_session(const std::wstring& user_agent) {
  // The system's proxy settings; the automatic kind exists from Windows 8.1 on.
  HINTERNET session = ::WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return nullptr;
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  return session;
}


// What the hop's thread needs, owned by it: the caller may be gone before it ends.
struct HopInput {
  std::shared_ptr<Internet> pool;  // the program's session
  std::wstring user_agent;
  bool post = false;
  bool fresh_connection = false;
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;
  std::wstring headers;  // wide lines, or:
  std::vector<std::pair<std::string, std::string>> narrow_headers;
  Clock::time_point connect_deadline;
  Clock::time_point deadline;
  std::chrono::milliseconds connect_timeout;
};

class HopThread {
 public:
  HopThread(std::shared_ptr<HopShared> shared, HopInput input) : shared_(std::move(shared)), in_(std::move(input)) {}

  void run() {
    auto end = steps();
    std::lock_guard lock(shared_->mutex);
    // No call is in progress here: closing does not wait.
    if (shared_->request != nullptr && !shared_->closed) {
      shared_->closed = true;
      ::WinHttpCloseHandle(shared_->request);
    }
    shared_->step = HopShared::Step::End;
    shared_->answered = false;
    shared_->end = std::move(end);
    shared_->changed.notify_all();
  }

 private:
  static HttpHopFailure cancelled() { return {Kind::Cancelled, "the operation was cancelled"}; }

  std::optional<HttpHopFailure> steps() {
    // A request that must not go out twice gets a session of its own: no pooled connection to it.
    Internet own_session;
    HINTERNET session = in_.pool->get();
    if (in_.fresh_connection) {
      own_session = Internet(open_session(in_.user_agent));
      if (!own_session) return last_failure();
      session = own_session.get();
    }
    Internet connection(::WinHttpConnect(session, in_.host.c_str(), in_.port, 0));
    if (!connection) return last_failure();
    const wchar_t* accept[] = {L"*/*", nullptr};
    HINTERNET h = ::WinHttpOpenRequest(connection.get(), in_.post ? L"POST" : L"GET", in_.object.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, accept, in_.secure ? WINHTTP_FLAG_SECURE : 0);
    if (h == nullptr) return last_failure();
    // The body's place and size are taken here, once: the caller may wipe its bytes from now on.
    void* body = WINHTTP_NO_REQUEST_DATA;
    DWORD body_size = 0;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->request = h;
      if (shared_->abandoned) return cancelled();
      if (!shared_->body.text.empty()) body = shared_->body.text.data();
      body_size = static_cast<DWORD>(shared_->body.text.size());
    }

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    if (in_.fresh_connection) features |= WINHTTP_DISABLE_KEEP_ALIVE;
    if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) return last_failure();
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never the user's own credentials
    ::WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    if (!in_.narrow_headers.empty()) {
      std::vector<NarrowHeader> lines;
      for (const auto& [name, value] : in_.narrow_headers) lines.push_back({name.c_str(), value.c_str()});
      const DWORD added = add_headers_ex()(h, WINHTTP_ADDREQ_FLAG_ADD, 0, 0, static_cast<DWORD>(lines.size()),
                                           lines.data());
      if (added != ERROR_SUCCESS) return failure(added);
    }

    // Connecting, the TLS handshake included, and sending the (small) request within the connect
    // limit; then the reply within what is left of the hop.
    if (auto failed = call(h, in_.connect_deadline, [&] {
          return ::WinHttpSendRequest(h, in_.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : in_.headers.c_str(),
                                      static_cast<DWORD>(in_.headers.size()), body, body_size, body_size, 0);
        })) {
      return failed;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sent = true;
      shared_->changed.notify_all();
    }
    auto received = call(h, in_.deadline, [&] { return ::WinHttpReceiveResponse(h, nullptr); });
    shared_->wipe_body();  // the stack may send it again until here, not after
    if (received) return received;

    HttpHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return last_failure();
    }
    head.status = static_cast<std::uint16_t>(status);
    head.location = reply_header(h, L"Location");
    head.retry_after = reply_header(h, L"Retry-After");
    {
      std::lock_guard lock(shared_->mutex);
      shared_->head = std::move(head);
    }
    if (!report(HopShared::Step::Head)) return std::nullopt;

    std::array<char, 64 * 1024> buffer;
    for (;;) {
      DWORD available = 0;
      if (auto failed = call(h, in_.deadline, [&] { return ::WinHttpQueryDataAvailable(h, &available); })) {
        return failed;
      }
      if (available == 0) return std::nullopt;  // the end of the body
      DWORD read = 0;
      if (auto failed = call(h, in_.deadline, [&] {
            return ::WinHttpReadData(h, buffer.data(), std::min<DWORD>(available, buffer.size()), &read);
          })) {
        return failed;
      }
      if (read == 0) return std::nullopt;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->piece.assign(buffer.data(), read);
      }
      if (!report(HopShared::Step::Piece)) return std::nullopt;
    }
  }

  // One blocking call, limited by WinHTTP's own time-outs to what is left until `until` (connecting
  // at most the connect limit); the caller's limits end it otherwise.
  template <class Call>
  std::optional<HttpHopFailure> call(HINTERNET h, Clock::time_point until, Call&& blocking) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return HttpHopFailure{Kind::Timeout, "the operation timed out"};
    // A little past the limit: a stalled step is the caller's time-out, never the stack's own
    // failure of the same moment (a handshake it gives up on reads as a connect failure).
    const int whole = static_cast<int>(whole_ms(left + kStackGrace));
    const int connect = static_cast<int>(whole_ms(std::min(left, in_.connect_timeout) + kStackGrace));
    ::WinHttpSetTimeouts(h, connect, connect, whole, whole);
    DWORD response = whole_ms(left + kStackGrace);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->abandoned) return cancelled();
      shared_->in_call = true;
    }
    const bool ok = blocking();
    const DWORD error = ok ? 0 : ::GetLastError();
    std::lock_guard lock(shared_->mutex);
    shared_->in_call = false;
    if (shared_->abandoned) return cancelled();  // nobody reads it
    if (!ok && Clock::now() >= until) return HttpHopFailure{Kind::Timeout, "the operation timed out"};
    if (!ok) return failure(error);
    return std::nullopt;
  }

  // Hands a step to the caller; for the head and a piece, waits for its answer: false, stop.
  bool report(HopShared::Step step) {
    std::unique_lock lock(shared_->mutex);
    shared_->step = step;
    shared_->answered = false;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->answered || shared_->abandoned; });
    return shared_->answered && shared_->go_on;
  }

  std::shared_ptr<HopShared> shared_;
  HopInput in_;
};

constexpr auto kStopPoll = std::chrono::milliseconds(20);

}  // namespace

struct HttpSession::Impl {
  HttpSettings settings;
  std::wstring user_agent;
  std::shared_ptr<Internet> session;
};

Result<std::shared_ptr<HttpSession>> HttpSession::create(HttpSettings settings) {
  if (!settings.ca_file.empty()) {
    return fail("a private certificate authority file is not supported by WinHTTP: it trusts the system's store");
  }
  auto impl = std::make_unique<Impl>();
  impl->user_agent = win::to_wide(settings.user_agent);
  impl->settings = std::move(settings);
  impl->session = std::make_shared<Internet>(open_session(impl->user_agent));
  if (!*impl->session) return fail("WinHTTP: " + last_failure().message);
  return std::shared_ptr<HttpSession>(new HttpSession(std::move(impl)));
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

std::optional<HttpHopFailure> HttpSession::exchange(const HttpHopRequest& request, HttpHopReader& reader) const {
  const auto start = Clock::now();
  const auto cancelled = HttpHopFailure{Kind::Cancelled, "the operation was cancelled"};
  const auto timed_out = HttpHopFailure{Kind::Timeout, "the operation timed out"};
  if (request.stop.stop_requested()) return cancelled;

  std::wstring url = win::to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return last_failure();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  HopInput input;
  input.pool = impl_->session;
  input.user_agent = impl_->user_agent;
  input.post = request.post;
  input.fresh_connection = request.fresh_connection;
  input.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  input.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  input.port = parts.nPort;
  input.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment never goes to the server.
  if (parts.dwExtraInfoLength > 0) {
    const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    input.object += extra.substr(0, extra.find(L'#'));
  }
  if (input.object.empty()) input.object = L"/";
  if (add_headers_ex() != nullptr) {
    input.narrow_headers = request.headers;
  } else {
    auto headers = wide_headers(request.headers);
    if (!headers) return HttpHopFailure{Kind::Other, std::move(headers.error())};
    input.headers = std::move(*headers);
  }
  input.deadline = start + request.timeout;
  input.connect_deadline = std::min(input.deadline, start + request.connect_timeout);
  input.connect_timeout = request.connect_timeout;

  auto shared = std::make_shared<HopShared>();
  shared->body.text.assign(request.body.data(), request.body.size());
  try {
    std::thread([shared, input = std::move(input)]() mutable { HopThread(shared, std::move(input)).run(); }).detach();
  } catch (const std::system_error& error) {
    return HttpHopFailure{Kind::Other, std::string("cannot start the request: ") + error.what()};
  }

  // Until the request is sent the connect limit holds, then the hop's.
  const auto deadline = start + request.timeout;
  bool sent = false;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // The stop is looked at every few milliseconds: a stop callback would be removed here while it
    // may still run on the stopping thread, a wait that MinGW's runtime can miss the end of.
    const auto limit = sent ? deadline : std::min(deadline, start + request.connect_timeout);
    const bool woken = shared->changed.wait_until(lock, std::min(limit, Clock::now() + kStopPoll), [&] {
      return shared->sent != sent || (shared->step != HopShared::Step::None && !shared->answered);
    });
    if (request.stop.stop_requested() || (!woken && Clock::now() >= limit)) {
      lock.unlock();
      shared->abandon();
      return request.stop.stop_requested() ? cancelled : timed_out;
    }
    if (!woken) continue;
    sent = shared->sent;
    if (shared->answered) continue;
    switch (shared->step) {
      case HopShared::Step::None:
        break;
      case HopShared::Step::End:
        return std::move(shared->end);
      case HopShared::Step::Head:
      case HopShared::Step::Piece: {
        const bool is_head = shared->step == HopShared::Step::Head;
        HttpHead head = shared->head;
        std::string piece = std::move(shared->piece);
        lock.unlock();
        const bool go_on = is_head ? reader.on_head(head) : reader.on_body(piece);
        lock.lock();
        shared->go_on = go_on;
        shared->answered = true;
        shared->changed.notify_all();
        if (!go_on) {
          lock.unlock();
          shared->abandon();  // the rest is not wanted
          return std::nullopt;
        }
        break;
      }
    }
  }
}

}  // namespace tessaline::platform
