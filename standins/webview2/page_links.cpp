/*
 * Finds and resolves the links the page driver follows. body_kind picks a parser from a
 * Content-Type, references pulls candidate links out of HTML, CSS or script bodies with regexes,
 * and resolve turns each one into an absolute same-origin address or refuses it.
 * resource_context_for guesses a resource context from the file extension, and matches_filter
 * matches '*' wildcards. The remaining helpers parse header blocks and compare dotted version
 * strings. No function keeps state apart from the compiled regexes.
 */
#include "page_links.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

namespace tessaline::standins::webview2 {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The body is copied into a string so sregex_iterator can walk it; capture group 1 of each pattern
// is the link text.
void collect(std::vector<Reference>& out, std::string_view body, const std::regex& pattern, bool from_document) {
  const std::string text(body);
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.push_back(Reference{(*it)[1].str(), from_document});
  }
}

// scheme://host of an absolute address; empty when it has none.
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = url.find('/', scheme_end + 3);
  return url.substr(0, path);
}

// The path with "." and ".." segments taken out.
std::string normalised(std::string_view path) {
  // start = 1 skips a leading '/'. ".." at the root stays at the root, and a final "." or ".."
  // leaves a trailing slash by adding an empty segment. For example, "/a/b/../c" gives "/a/c" and
  // "/a/b/.." gives "/a/".
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    const bool last = end == path.size();
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      if (last) parts.emplace_back();
    } else if (part == ".") {
      if (last) parts.emplace_back();
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) out += "/" + std::string(part);
  // An empty path gives "/".
  return out.empty() ? "/" : out;
}

}  // namespace

BodyKind body_kind(std::string_view content_type) {
  // Parameters after ';' are dropped and the type is compared without regard to case, so
  // "Text/HTML; charset=utf-8" is Html.
  const std::string type = lower(content_type.substr(0, content_type.find(';')));
  if (type == "text/html") return BodyKind::Html;
  if (type == "text/css") return BodyKind::Css;
  if (type == "text/javascript" || type == "application/javascript") return BodyKind::Script;
  return BodyKind::Other;
}

// HTML yields quoted src/href values. CSS yields url() targets, quoted or not, plus @import
// strings. Scripts yield module specifiers starting with ./ or ../, and quoted strings starting
// with assets/, which are marked to resolve against the document.
std::vector<Reference> references(BodyKind kind, std::string_view body) {
  static const std::regex html(R"re(\b(?:src|href)\s*=\s*["']([^"']+)["'])re", std::regex::icase);
  static const std::regex css_url(R"re(url\(\s*["']?([^"')]+?)["']?\s*\))re");
  static const std::regex css_import(R"re(@import\s+["']([^"']+)["'])re");
  static const std::regex js_module(R"re((?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s*)["'](\.{1,2}/[^"']+)["'])re");
  static const std::regex js_assets(R"re(["'](assets/[\w\-./]+)["'])re");
  std::vector<Reference> out;
  switch (kind) {
    case BodyKind::Html: collect(out, body, html, false); break;
    case BodyKind::Css:
      collect(out, body, css_url, false);
      collect(out, body, css_import, false);
      break;
    case BodyKind::Script:
      collect(out, body, js_module, false);
      collect(out, body, js_assets, true);
      break;
    case BodyKind::Other: break;
  }
  return out;
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  // The fragment is stripped, so an empty or fragment-only reference gives nothing.
  reference = reference.substr(0, reference.find('#'));
  if (reference.empty()) return std::nullopt;
  // Lowercasing 12 characters covers the longest refused prefix, "javascript:", which has 11.
  const std::string low = lower(reference.substr(0, 12));
  for (const std::string_view refused : {"data:", "blob:", "javascript:", "mailto:", "tel:"}) {
    if (low.starts_with(refused)) return std::nullopt;
  }
  const std::string_view origin = origin_of(base);
  // The base must be an absolute address.
  if (origin.empty()) return std::nullopt;
  if (reference.find("://") != std::string_view::npos) {
    // Absolute references are kept only when their origin matches the base, compared without
    // regard to case.
    if (lower(origin_of(reference)) != lower(origin)) return std::nullopt;
    const auto rest = reference.substr(origin.size());
    return std::string(origin) + normalised(rest.empty() ? "/" : rest);
  }
  // Protocol-relative references are refused.
  if (reference.starts_with("//")) return std::nullopt;
  std::string_view query;
  if (const auto mark = reference.find('?'); mark != std::string_view::npos) {
    query = reference.substr(mark);
    reference = reference.substr(0, mark);
  }
  std::string path;
  if (reference.starts_with("/")) {
    path = std::string(reference);
  } else {
    std::string_view base_path = base.substr(origin.size());
    base_path = base_path.substr(0, base_path.find_first_of("?#"));
    const auto slash = base_path.rfind('/');
    path = std::string(slash == std::string_view::npos ? std::string_view("/") : base_path.substr(0, slash + 1)) +
           std::string(reference);
  }
  return std::string(origin) + normalised(path) + std::string(query);
}

int resource_context_for(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto dot = url.rfind('.');
  const std::string extension = dot == std::string_view::npos ? std::string() : lower(url.substr(dot + 1));
  if (extension == "html" || extension == "htm") return 1;  // document
  if (extension == "css") return 2;                          // stylesheet
  if (extension == "png" || extension == "svg" || extension == "jpg" || extension == "jpeg" || extension == "gif" ||
      extension == "webp" || extension == "ico")
    return 3;  // image
  if (extension == "woff" || extension == "woff2" || extension == "ttf" || extension == "otf") return 5;  // font
  if (extension == "js" || extension == "mjs") return 6;                                                  // script
  if (extension == "json") return 8;                                                                      // fetch
  return 16;                                                                                              // other
}

bool matches_filter(std::string_view pattern, std::string_view uri) {
  // Greedy wildcard matching with one back-track point.
  std::size_t p = 0, u = 0, star = std::string_view::npos, resume = 0;
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == uri[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end of the pattern match the empty rest.
  return p == pattern.size();
}

std::vector<std::pair<std::string, std::string>> parse_header_block(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

// Each side must be unsigned numbers joined by single dots. Missing parts count as 0, so "1.2"
// equals "1.2.0", and "1.10" is greater than "1.9"; the result is -1, 0 or 1.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view text) -> std::optional<std::vector<unsigned long>> {
    std::vector<unsigned long> out;
    while (true) {
      unsigned long value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars fails on empty text, a non-digit or overflow, so "", "1..2" and "1." are all
      // rejected.
      if (error != std::errc()) return std::nullopt;
      out.push_back(value);
      text.remove_prefix(static_cast<std::size_t>(end - text.data()));
      if (text.empty()) return out;
      if (text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  };
  const auto left = parts(a);
  const auto right = parts(b);
  if (!left || !right) return std::nullopt;
  for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
    const unsigned long l = i < left->size() ? (*left)[i] : 0;
    const unsigned long r = i < right->size() ? (*right)[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

}  // namespace tessaline::standins::webview2
