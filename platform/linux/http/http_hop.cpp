// One HTTP hop over libcurl: a blocking easy transfer on a shared connection pool, with redirects
// off, the head handed to the reader before the body, and the reader able to stop either.

#include "tessaline/platform/http_hop.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace tessaline::platform {

// Holds the settings and libcurl share handle common to every hop of one session. The share's lock
// callbacks get this object as user data, so it must keep one address while the share lives;
// owning it through a unique pointer gives that.
struct HttpSession::Impl {
  HttpSettings settings;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's lock data value, so users of
  // connections, DNS results and TLS sessions block only each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access mode is ignored: readers and writers of the same kind of data take the same
  // exclusive mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs libcurl's global setup once per process, even across threads, and keeps its result code, so
// every later call repeats the same failure. It then refuses a libcurl built without TLS, since
// hops allow https with verification.
Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return fail("no TLS support in the HTTP library");
  return {};
}

// Strips spaces and tabs at the front, and also line ends at the back, so a header value loses the
// CRLF that libcurl passes with each line.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of a header line when it is `name` (lower case), compared without case.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  // The name must be followed directly by a colon, and only the line's letters are lowered, so
  // `name` has to be given in lower case. Example: "Retry-After: 120\r\n" with "retry-after" (11
  // characters) finds ':' at index 11 and yields "120".
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  return std::string(trim_ows(line.substr(name.size() + 1)));
}

// Name resolution, TCP connect and TLS handshake or certificate errors become Connect. An abort
// from the progress callback becomes Cancelled, and any other code becomes Other.
HttpHopFailure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpHopFailure::Kind::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpHopFailure::Kind::Cancelled;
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
      return HttpHopFailure::Kind::Connect;
    default:
      return HttpHopFailure::Kind::Other;
  }
}

// The state of one running hop, reached from libcurl's callbacks.
struct Hop {
  // Read in on_header to get the response code of the head that just ended.
  CURL* easy = nullptr;
  HttpHopReader* reader = nullptr;
  const std::stop_token* stop = nullptr;
  HttpHead head;
  // Set when the reader declines the head or a body chunk; the abort that follows is then not
  // reported as a failure.
  bool reader_stopped = false;

  // libcurl calls this once per header line, including the status line and the closing blank line.
  // A status line starts a fresh head, so headers of a 1xx reply are dropped. The blank line ends
  // a head, and only a final head (status 200 or more) reaches the reader. Returning 0 instead of
  // n makes libcurl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {  // a new reply head (after a 1xx one)
      self->head = HttpHead{};
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return n;  // an informational head; the real one follows
      self->head.status = static_cast<std::uint16_t>(status);
      if (!self->reader->on_head(self->head)) {
        self->reader_stopped = true;
        return 0;
      }
    } else if (auto value = header_value(line, "retry-after")) {
      self->head.retry_after = std::move(value);
    } else if (auto value = header_value(line, "location")) {
      self->head.location = std::move(value);
    }
    return n;
  }

  // Passes each body chunk to the reader. A false answer aborts the transfer, because returning
  // fewer bytes than given fails the write.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    const std::size_t n = size * count;
    if (!self->reader->on_body(std::string_view(data, n))) {
      self->reader_stopped = true;
      return 0;
    }
    return n;
  }

  // Polled by libcurl during the transfer; a nonzero return aborts it with
  // CURLE_ABORTED_BY_CALLBACK, which kind_of reports as Cancelled.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(self_ptr)->stop->stop_requested() ? 1 : 0;
  }
};

}  // namespace

// Creates a session whose hops share connections, DNS results and TLS sessions. The lock callbacks
// and their user data are set before any data is shared. A failure after the share exists leaves
// its cleanup to Impl's destructor.
Result<std::shared_ptr<HttpSession>> HttpSession::create(HttpSettings settings) {
  if (auto ready = global_init(); !ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("cannot create the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return fail(curl_share_strerror(code));
    }
  }
  return std::shared_ptr<HttpSession>(new HttpSession(std::move(impl)));
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

// Runs one blocking request on a new easy handle attached to the shared pool, and the handle is
// freed on every return. No failure is returned on success or when the reader stopped the
// transfer.
std::optional<HttpHopFailure> HttpSession::exchange(const HttpHopRequest& request, HttpHopReader& reader) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpHopFailure{HttpHopFailure::Kind::Other, "out of memory"};
  CURL* h = easy.get();
  // The hop, the error buffer and the header list must outlive curl_easy_perform, since libcurl
  // keeps pointers to them; all of them live in this stack frame.
  Hop hop{h, &reader, &request.stop, {}, false};
  std::array<char, CURL_ERROR_SIZE> error_text{};

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->settings.ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which a threaded program needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The shared pool's size: its default (5) closes most connections of a batch run side by side.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(impl_->settings.pooled_connections));
  // The caller checks each redirect; only web schemes at all.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // libcurl reads 0 as no limit, so at least 1 ms is set; a 0 ms timeout becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(request.timeout.count(), 1)));
  // The connect limit never exceeds the whole limit: 500 ms overall with 2000 ms to connect gives
  // 500 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(std::min(request.timeout, request.connect_timeout).count(), 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  // Without this, libcurl never calls on_progress and a stop request would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool content_type = false;
  // curl_slist_append returns the list head, which after the first line is the same pointer
  // already held. Releasing first keeps reset from freeing the list it is handed. On failure the
  // old list stays owned.
  const auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // The match ignores case, so the caller's own content type in any spelling suppresses the
    // empty override below.
    if (strcasecmp(name.c_str(), "content-type") == 0) content_type = true;
    if (!append(name + ": " + value)) return HttpHopFailure{HttpHopFailure::Kind::Other, "out of memory"};
  }
  // No content type of libcurl's own, and no 100-continue round trip.
  if ((!content_type && !append("Content-Type:")) || !append("Expect:")) {
    return HttpHopFailure{HttpHopFailure::Kind::Other, "out of memory"};
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // Opens a new connection instead of reusing one from the pool.
  if (request.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // An empty body still posts, with size 0 and an empty string in place of the body's pointer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  // A stop by the reader reaches here as a libcurl error code, so the flag is checked to treat it
  // as a normal end.
  if (code == CURLE_OK || hop.reader_stopped) return std::nullopt;
  // Prefers libcurl's detailed message from the buffer and falls back to the generic text for the
  // code.
  std::string text = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(code);
  return HttpHopFailure{kind_of(code), std::move(text)};
}

}  // namespace tessaline::platform
