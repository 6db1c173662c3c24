#pragma once
// The WebView2 host's text rules, kept free of Windows calls so that a table can test them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::platform::win {

// The page's origin on Windows: the plain http form of the app's scheme, which WebView2 lets the
// host answer through WebResourceRequested without a network request.
inline std::string webview2_page_origin(std::string_view scheme) {
  return "http://" + std::string(scheme) + ".localhost/";
}

// The major number of a runtime version text ("120.0.2210.91" gives 120); 0 when the text does
// not start with one.
inline unsigned browser_major_version(std::string_view version) {
  unsigned major = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    if (major > 100'000'000u) return 0;  // no runtime has such a number: not a version
    major = major * 10 + static_cast<unsigned>(c - '0');
    ++digits;
  }
  if (digits == 0 || (digits < version.size() && version[digits] != '.')) return 0;
  return major;
}

// The path of a request to our origin as the page wrote it ("/index.html"), without query or
// fragment; nothing for any other address. The host part compares without case, as hosts do.
inline std::optional<std::string> request_path(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size()) return std::nullopt;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    char a = uri[i], b = origin[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return std::nullopt;
  }
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path(1, '/');
  path.append(rest);
  return path;
}

// The header block CreateWebResourceResponse takes: "Name: value" lines joined by CR LF. Line
// breaks inside a name or value are dropped, so a value cannot add a header of its own.
inline std::string response_header_block(std::string_view content_type,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
  auto clean = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != '\r' && c != '\n') out += c;
    }
    return out;
  };
  std::string block;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!block.empty()) block += "\r\n";
    block += clean(name) + ": " + clean(value);
  };
  if (!content_type.empty()) add("Content-Type", content_type);
  for (const auto& [name, value] : headers) add(name, value);
  return block;
}

inline const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return status >= 200 && status < 300 ? "OK" : "Error";
  }
}

// The script added at document creation. WebView2 runs such scripts in every frame, so the
// user's script is kept to the top frame; and the page posts to `window.webkit.messageHandlers
// [channel]` as on the other engine, which here forwards to WebView2's own channel.
inline std::string document_script(std::string_view user_script, std::string_view channel) {
  std::string script = "if (window === window.top) {\n";
  if (!channel.empty()) {
    std::string quoted = "\"";
    for (char c : channel) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    script +=
        "(() => {\n"
        "  const webview = window.chrome && window.chrome.webview;\n"
        "  if (!webview) return;\n"
        "  const handlers = {};\n"
        "  Object.defineProperty(handlers, " + quoted + ", {\n"
        "    value: Object.freeze({ postMessage: (message) => webview.postMessage(message) }),\n"
        "  });\n"
        "  Object.defineProperty(window, \"webkit\", { value: Object.freeze({ messageHandlers: Object.freeze(handlers) }) });\n"
        "})();\n";
  }
  script += user_script;
  script += "\n}\n";
  return script;
}

// Addresses the desktop's handler may open: web pages, mail and telephone links. Anything else
// (a file, a program, a custom protocol) is refused, since the shell would run it.
inline bool is_openable_uri(std::string_view uri) {
  std::string scheme;
  for (char c : uri) {
    if (c == ':') break;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (scheme.size() == uri.size()) return false;  // no scheme at all
  const std::string_view rest = uri.substr(scheme.size() + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

}  // namespace tessaline::platform::win
