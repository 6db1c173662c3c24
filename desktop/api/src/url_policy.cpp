/*
 * Parses URLs and relative references, resolves a redirect's Location against the current URL, and
 * decides which URLs the panel client may reach. parse_reference splits text into parts,
 * resolve_location merges two splits, removes dot segments and rebuilds a URL with compose, and
 * url_parts must then accept the result. url_parts yields a lower-cased scheme and host and a
 * numeric port, which the origin and redirect checks compare or test.
 */
#include "url_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::api {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A URL or a relative reference split into its parts (RFC 3986, section 3).
struct Reference {
  std::optional<std::string> scheme;  // lower case
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

std::optional<Reference> parse_reference(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // White space, control bytes, DEL and backslash reject the whole reference instead of being
    // trimmed or escaped, so such a Location never resolves.
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
  }
  text = text.substr(0, text.find('#'));  // a fragment never goes to the server
  Reference ref;
  const auto colon = text.find(':');
  const auto delimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    ref.scheme = url_scheme(text);
    if (ref.scheme->empty()) return std::nullopt;
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = std::min(text.find_first_of("/?"), text.size());
    ref.authority = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  const auto question = text.find('?');
  ref.path = std::string(text.substr(0, question));
  if (question != std::string_view::npos) ref.query = std::string(text.substr(question + 1));
  return ref;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment already written, together with its slash: out "/a/b" becomes "/a",
      // and an out with no slash is emptied.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

std::string compose(const Reference& ref) {
  std::string url = *ref.scheme + "://" + *ref.authority;
  url += ref.path.empty() ? "/" : ref.path;
  if (ref.query) url += "?" + *ref.query;
  return url;
}

bool is_host_byte(char c) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

}  // namespace

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only unreserved bytes stay as they are; every other byte, UTF-8 included, becomes %XX in
    // upper-case hex, so a space becomes %20.
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; later ones may also be digits, '+', '-' or '.'. An
    // empty or invalid scheme gives an empty string.
    if (!letter && (i == 0 || !other)) return {};
  }
  return lower(std::string(scheme));
}

bool is_https_url(std::string_view url) {
  if (url_scheme(url) != "https") return false;
  const auto parts = url_parts(url);
  return parts && !parts->host.empty();
}

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; a CR or LF would end the header line.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::optional<UrlParts> url_parts(std::string_view text) {
  const auto ref = parse_reference(text);
  if (!ref || !ref->scheme || !ref->authority) return std::nullopt;
  std::string_view authority = *ref->authority;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user names in URLs
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6 host: the brackets are removed, only hex digits, ':' and '.' may appear inside,
  // and anything after ']' must be a port.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    // The last colon splits host from port, so "h:8080" gives host "h" and port "8080"; an IPv6
    // address without brackets then fails the host byte check.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (!is_host_byte(c)) return std::nullopt;
    }
  }
  UrlParts parts{*ref->scheme, lower(std::string(host)), 0};
  if (port.empty()) {
    parts.port = parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : 0;
  } else {
    // At most five digits keeps strtol in range, and the range check after it refuses "0" and
    // "70000".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    parts.port = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (parts.port < 1 || parts.port > 65535) return std::nullopt;
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::optional<std::string> resolve_location(std::string_view current, std::string_view location) {
  const auto base = parse_reference(current);
  const auto ref = parse_reference(location);
  if (!base || !base->scheme || !base->authority || !ref) return std::nullopt;
  // RFC 3986, section 5.2.2.
  Reference target;
  if (ref->scheme) {
    target = *ref;
    target.path = remove_dot_segments(ref->path);
  } else {
    target.scheme = base->scheme;
    if (ref->authority) {
      target.authority = ref->authority;
      target.path = remove_dot_segments(ref->path);
      target.query = ref->query;
    } else {
      target.authority = base->authority;
      if (ref->path.empty()) {
        target.path = base->path;
        target.query = ref->query ? ref->query : base->query;
      } else {
        std::string merged = ref->path;
        // A relative path is joined after the base path's last slash: "b/c" against "/a/x" gives
        // "/a/b/c".
        if (!ref->path.starts_with("/")) {
          const auto slash = base->path.rfind('/');
          merged = (slash == std::string::npos ? std::string("/") : base->path.substr(0, slash + 1)) + ref->path;
        }
        target.path = remove_dot_segments(merged);
        target.query = ref->query;
      }
    }
  }
  // A reference that has a scheme but no authority, such as "mailto:x", leaves no authority and is
  // refused.
  if (!target.authority) return std::nullopt;
  std::string url = compose(target);
  if (!url_parts(url)) return std::nullopt;
  return url;
}

Result<void> check_panel_origin(std::string_view base_url) {
  const auto parts = url_parts(base_url);
  if (!parts) return fail("the panel origin is not a valid URL");
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return fail("the panel origin must use https (http only on a loopback address)");
}

Result<void> check_redirect_target(std::string_view panel_origin, std::string_view current, std::string_view target) {
  const auto to = url_parts(target);
  if (!to) return fail("redirect to an invalid URL refused");
  if (to->scheme == "https") return {};
  const auto origin = url_parts(panel_origin);
  const auto from = url_parts(current);
  // http is followed only when the panel origin and the current URL are both http and the target
  // host is loopback; any other non-https target is refused.
  if (to->scheme == "http" && origin && origin->scheme == "http" && from && from->scheme == "http" &&
      is_loopback_host(to->host)) {
    return {};
  }
  return fail("redirect to a " + to->scheme + " URL refused: only https is followed");
}

}  // namespace tessaline::desktop::api
