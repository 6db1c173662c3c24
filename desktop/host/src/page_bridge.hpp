#pragma once
// The program's side of the page bridge: reading a page call, writing replies and events as
// script. Pure text handling; the host decides who may call.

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

std::string reply_script(std::uint64_t id, const InvokeReply& reply);
std::string event_script(std::string_view event, std::string_view payload_json);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// Whether `uri` is a page of our own origin: `origin` is the platform's page origin with its
// trailing slash ("tessaline://localhost/", on Windows "http://tessaline.localhost/").
bool is_app_page(std::string_view uri, std::string_view origin);

// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text);

}  // namespace tessaline::desktop::host
