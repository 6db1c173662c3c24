// Serving the embedded web files to the window's own scheme.

#include "app_impl.hpp"
#include "uri_path.hpp"

namespace tessaline::desktop::host {

// Answers a request on the app scheme from the embedded files. The path is decoded by
// decode_uri_path and passed through find_asset's fallbacks. A miss, or no file set at all, gives
// 404, and a failed decompression gives 500 with its message. A hit gets the content type of the
// asset actually found, plus the configured CSP header when that is not empty.
platform::SchemeResponse AppImpl::serve(const platform::SchemeRequest& request) {
  platform::SchemeResponse response;
  const EmbeddedAsset* asset = context_.files == nullptr ? nullptr : find_asset(*context_.files, decode_uri_path(request.path));
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  auto body = decompress(*asset);
  if (!body) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = body.error().message;
    return response;
  }
  response.content_type = std::string(content_type_for(asset->path));
  response.body = std::move(*body);
  if (!context_.config.content_security_policy.empty()) {
    response.headers.emplace_back("Content-Security-Policy", context_.config.content_security_policy);
  }
  return response;
}

}  // namespace tessaline::desktop::host
