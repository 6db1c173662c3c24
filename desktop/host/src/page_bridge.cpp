/*
 * The host's text side of the bridge, built on nlohmann::json. Page messages are parsed without
 * exceptions and checked field by field. Replies and events become one fixed script body plus a
 * JSON array argument, which the page's bridge reads as m[0], m[1] and m[2].
 */
#include "page_bridge.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace tessaline::desktop::host {

using Json = nlohmann::json;

std::optional<PageCall> parse_page_call(std::string_view body) {
  // The non-throwing parse returns a discarded value on malformed text, which then fails
  // is_object.
  const Json message = Json::parse(body, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto token = message.find("token");
  const auto id = message.find("id");
  const auto command = message.find("cmd");
  const auto args = message.find("args");
  if (token == message.end() || !token->is_string()) return std::nullopt;
  // is_number_unsigned refuses negative and fractional ids, so id always fits the uint64 it is
  // read into.
  if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
  if (command == message.end() || !command->is_string()) return std::nullopt;
  if (args == message.end() || !args->is_string()) return std::nullopt;
  return PageCall{token->get<std::string>(), id->get<std::uint64_t>(), command->get<std::string>(),
                  args->get<std::string>()};
}

bool is_json_object(std::string_view args_json) {
  // Only a top-level object passes, so "[]", "1" or malformed text are all refused.
  return Json::accept(args_json) && Json::parse(args_json, nullptr, false).is_object();
}

std::string js_string(std::string_view text) {
  // JSON string syntax is valid JavaScript; invalid UTF-8 is replaced rather than rejected.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kReplyBody =
    "const m=JSON.parse(message);window.__TESSALINE__&&window.__TESSALINE__._reply(m[0],m[1],m[2]);";
constexpr std::string_view kEventBody =
    "const m=JSON.parse(message);window.__TESSALINE__&&window.__TESSALINE__._event(m[0],m[1]);";

}  // namespace

BridgeCall reply_call(std::uint64_t id, const InvokeReply& reply) {
  // Kinds match the page's reply(): 0 resolves with the JSON text, 1 rejects with the parsed error
  // object, 2 rejects with the plain string. Example: id 7 with value "{}" gives the message
  // [7,0,"{}"].
  int kind = 2;
  std::string_view text;
  if (const auto* value = std::get_if<ReplyValue>(&reply)) {
    kind = 0;
    text = value->json;
  } else if (const auto* error = std::get_if<ReplyCommandError>(&reply)) {
    kind = 1;
    text = error->json;
  } else {
    text = std::get<ReplyFrameworkError>(reply).text;
  }
  return {kReplyBody, "[" + std::to_string(id) + "," + std::to_string(kind) + "," + js_string(text) + "]"};
}

BridgeCall event_call(std::string_view event, std::string_view payload_json) {
  // The payload is wrapped as a string, not embedded as JSON, so the page handler receives it as
  // JSON text, unparsed.
  return {kEventBody, "[" + js_string(event) + "," + js_string(payload_json) + "]"};
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_app_page(std::string_view uri, std::string_view origin) {
  // The origin must end in "/" or nothing matches; the slash stops a longer host name that shares
  // the same prefix from passing.
  return origin.ends_with('/') && uri.starts_with(origin);
}

}  // namespace tessaline::desktop::host
