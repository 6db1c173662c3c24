#pragma once
// What a served file names (the stand-in "page" asks the host for each), and the small web rules
// the stand-in runtime follows: address resolution, request filters, header blocks, versions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::standins::webview2 {

enum class BodyKind { Html, Css, Script, Other };
BodyKind body_kind(std::string_view content_type);

struct Reference {
  std::string text;
  bool from_document = false;  // resolved against the page rather than the file naming it
};
// src/href in HTML; url() and @import in CSS; module specifiers in scripts, and the "assets/…"
// lists a bundler keeps relative to the page.
std::vector<Reference> references(BodyKind kind, std::string_view body);

// An absolute address on the base's own origin, without its fragment; none for another origin or
// a data:, blob:, javascript:, mailto: or tel: address.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// The resource context a browser gives a request for this address (by its extension).
int resource_context_for(std::string_view url);

// A request filter: '*' matches any run of characters; the rest compares exactly.
bool matches_filter(std::string_view pattern, std::string_view uri);

// "Name: value" lines separated by CR LF or LF.
std::vector<std::pair<std::string, std::string>> parse_header_block(std::string_view block);

// Dotted version numbers: -1, 0 or 1; nothing for a malformed one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tessaline::standins::webview2
