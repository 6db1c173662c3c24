#pragma once
// The program's side of the page bridge: reading a page call, writing replies and events as
// calls of the page's bridge. Pure text handling; the host decides who may call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessaline/desktop/invoke.hpp"

namespace tessaline::desktop::host {

struct PageCall {
  std::string token;
  std::uint64_t id = 0;
  std::string command;
  std::string args_json;  // the page's JSON text, as sent
};

// A call that cannot be answered at all (not our message format) is nullopt.
std::optional<PageCall> parse_page_call(std::string_view body);

// Whether `args_json` is one JSON object.
bool is_json_object(std::string_view args_json);

// A reply or an event for the page: `body` run with one argument named `message`, the data as
// JSON text. The body is one fixed text for every reply and one for every event, so the web
// engine compiles each once; with the data written into the script it compiled and kept every
// reply and event anew, and the window's memory rose for hours.
struct BridgeCall {
  std::string_view body;
  std::string message;
};
inline constexpr std::string_view kBridgeArgument = "message";

BridgeCall reply_call(std::uint64_t id, const InvokeReply& reply);
BridgeCall event_call(std::string_view event, std::string_view payload_json);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// Whether `uri` is a page of our own origin: `origin` is the platform's page origin with its
// trailing slash ("tessaline://localhost/", on Windows "http://tessaline.localhost/").
bool is_app_page(std::string_view uri, std::string_view origin);

// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text);

}  // namespace tessaline::desktop::host
