#include "tessaline/desktop/api/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace tessaline::desktop::api {

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return fail("no TLS support in the HTTP library");
  return {};
}

}  // namespace

HttpClientSettings panel_client_settings(const std::string& version) {
  HttpClientSettings settings;
  settings.user_agent = "TessalineVPN/" + version + " (Windows)";
  return settings;
}

void CurlEasyDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  if (auto ready = global_init(); !ready) return std::unexpected(ready.error());
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("cannot create the connection pool");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return fail(curl_share_strerror(code));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
}

HttpClient::HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

CurlEasy HttpClient::new_transfer() const {
  CurlEasy handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by the panel layer, which checks each hop; only web schemes at all.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

}  // namespace tessaline::desktop::api
