// One HTTP hop over WinHTTP, the system's HTTP stack: blocking calls on a shared session (its
// connection pool), redirects, cookies and automatic authentication off, TLS verified by the
// system, every blocking call limited to what is left of the hop's time.

#include "tessaline/platform/http_hop.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpHopFailure::Kind;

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
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// WinHTTP's own codes have no text in the system's message table.
const char* winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's reply is not valid HTTP";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is from an authority that is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate was revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the server's certificate revocation could not be checked";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "the server asks for a client certificate";
    default: return nullptr;
  }
}

Kind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return Kind::Timeout;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return Kind::Cancelled;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Kind::Connect;
    default:
      return Kind::Other;
  }
}

HttpHopFailure failure(DWORD code) {
  const char* text = winhttp_text(code);
  if (text == nullptr) return {kind_of(code), os_error_text(static_cast<int>(code))};
  return {kind_of(code), std::string(text) + " (os error " + std::to_string(code) + ")"};
}

HttpHopFailure last_failure() { return failure(::GetLastError()); }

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

}  // namespace

struct HttpSession::Impl {
  HttpSettings settings;
  std::wstring user_agent;
  Internet session;
};

Result<std::shared_ptr<HttpSession>> HttpSession::create(HttpSettings settings) {
  if (!settings.ca_file.empty()) {
    return fail("a private certificate authority file is not supported by WinHTTP: it trusts the system's store");
  }
  auto impl = std::make_unique<Impl>();
  impl->user_agent = win::to_wide(settings.user_agent);
  impl->settings = std::move(settings);
  impl->session = Internet(open_session(impl->user_agent));
  if (!impl->session) return fail("WinHTTP: " + last_failure().message);
  return std::shared_ptr<HttpSession>(new HttpSession(std::move(impl)));
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

std::optional<HttpHopFailure> HttpSession::exchange(const HttpHopRequest& request, HttpHopReader& reader) const {
  const auto deadline = Clock::now() + request.timeout;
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
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment never goes to the server.
  if (parts.dwExtraInfoLength > 0) {
    const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    object += extra.substr(0, extra.find(L'#'));
  }
  if (object.empty()) object = L"/";

  // A request that must not go out twice gets a session of its own: no pooled connection to it.
  Internet own_session;
  HINTERNET session = impl_->session.get();
  if (request.fresh_connection) {
    own_session = Internet(open_session(impl_->user_agent));
    if (!own_session) return last_failure();
    session = own_session.get();
  }
  Internet connection(::WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection) return last_failure();
  const wchar_t* accept[] = {L"*/*", nullptr};
  Internet handle(::WinHttpOpenRequest(connection.get(), request.post ? L"POST" : L"GET", object.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, accept,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return last_failure();
  HINTERNET h = handle.get();

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (request.fresh_connection) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) return last_failure();
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never the user's own credentials
  ::WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

  // Each blocking call may take what is left of the hop; connecting at most its own limit.
  const auto limit_next_call = [&]() -> bool {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int whole = static_cast<int>(whole_ms(left));
    const int connect = static_cast<int>(whole_ms(std::min(left, request.connect_timeout)));
    ::WinHttpSetTimeouts(h, connect, connect, whole, whole);
    DWORD response = whole_ms(left);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
    return true;
  };

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += win::to_wide(name + ": " + value + "\r\n");
  if (!limit_next_call()) return timed_out;
  void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
  const auto body_size = static_cast<DWORD>(request.body.size());
  if (!::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), body, body_size, body_size, 0)) {
    return last_failure();
  }
  if (request.stop.stop_requested()) return cancelled;
  if (!limit_next_call()) return timed_out;
  if (!::WinHttpReceiveResponse(h, nullptr)) return last_failure();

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
  if (!reader.on_head(head)) return std::nullopt;

  std::array<char, 64 * 1024> buffer;
  for (;;) {
    if (request.stop.stop_requested()) return cancelled;
    if (!limit_next_call()) return timed_out;
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(h, &available)) return last_failure();
    if (available == 0) return std::nullopt;  // the end of the body
    DWORD read = 0;
    if (!::WinHttpReadData(h, buffer.data(), std::min<DWORD>(available, buffer.size()), &read)) return last_failure();
    if (read == 0) return std::nullopt;
    if (!reader.on_body(std::string_view(buffer.data(), read))) return std::nullopt;
  }
}

}  // namespace tessaline::platform
