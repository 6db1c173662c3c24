#pragma once
// The common steps of the panel commands: the token taken first, the call's headers, one send,
// the common status mapping and the strict reading of the reply.

#include <expected>
#include <optional>
#include <string>

#include "call.hpp"
#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/records.hpp"
#include "tessaline/desktop/app_state.hpp"

namespace tessaline::desktop::commands {

// An authenticated request: Authorization and X-Device-Id with the given token.
api::PanelRequest authed_request(const AppState& state, std::string token, api::Method method, std::string path,
                                 std::optional<std::string> json_body = std::nullopt);

// The token of the signed-in record; unauthorized without one (nothing is sent).
std::expected<std::string, CommandError> require_token(const AppState& state);

api::SendOutcome send_request(const AppState& state, const api::PanelRequest& request);

// Token, send, common status mapping. `result_needed` false: a 2xx body is not read.
std::expected<api::PanelReply, CommandError> authed_call(const AppState& state, api::Method method, std::string path,
                                                         std::optional<std::string> json_body = std::nullopt,
                                                         bool result_needed = true);

// An authenticated GET of one record.
template <class T>
std::expected<T, CommandError> get_record(const AppState& state, std::string path,
                                          api::Decoded<T> (*read)(const json::Value&)) {
  auto reply = authed_call(state, api::Method::Get, std::move(path));
  if (!reply) return std::unexpected(reply.error());
  return api::decode_json_response(*reply, read);
}

// An authenticated GET of a list, written out as the command's reply record by record.
template <class T>
InvokeReply reply_with_list(const AppState& state, std::string path, api::Decoded<T> (*read)(const json::Value&)) {
  auto reply = authed_call(state, api::Method::Get, std::move(path));
  if (!reply) return reply_error(reply.error());
  auto text = api::relay_json_list(*reply, read);
  if (!text) return reply_error(text.error());
  return ReplyValue{std::move(*text)};
}

// The reply for a command result.
template <class T>
InvokeReply reply_record(const std::expected<T, CommandError>& result) {
  if (!result) return reply_error(result.error());
  return ReplyValue{api::write_json(*result)};
}

}  // namespace tessaline::desktop::commands
