/*
 * Builds the shared panel HTTP client. panel_client_settings sets a user agent made of the product
 * name, the given version and "(Windows)". create opens one platform HTTP session with that agent,
 * the settings' CA file and kPooledConnections pooled connections, and passes the session's error
 * through when opening fails.
 */
#include "tessaline/desktop/api/http_client.hpp"

#include "tessaline/platform/http_hop.hpp"

namespace tessaline::desktop::api {

HttpClientSettings panel_client_settings(const std::string& version) {
  HttpClientSettings settings;
  settings.user_agent = "TessalineVPN/" + version + " (Windows)";
  return settings;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  auto session =
      platform::HttpSession::create(platform::HttpSettings{settings.user_agent, settings.ca_file, kPooledConnections});
  if (!session) return std::unexpected(session.error());
  // The client keeps the settings and shares ownership of the session.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(*session)));
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<platform::HttpSession> session)
    : settings_(std::move(settings)), session_(std::move(session)) {}

HttpClient::~HttpClient() = default;

}  // namespace tessaline::desktop::api
