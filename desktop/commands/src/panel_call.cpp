/*
 * Builds and sends the authenticated panel requests the commands share. authed_call takes the
 * session token first, so with no signed-in record it fails as unauthorized and nothing goes out.
 * It then builds the request from that token and the state's device id, sends it once through the
 * state's client and base URL, and maps the outcome through the common status rules.
 */
#include "panel_call.hpp"

#include "tessaline/desktop/api/http_client.hpp"
#include "tessaline/desktop/session.hpp"

namespace tessaline::desktop::commands {

api::PanelRequest authed_request(const AppState& state, std::string token, api::Method method, std::string path,
                                 std::optional<std::string> json_body) {
  api::PanelRequest request;
  request.method = method;
  request.path = std::move(path);
  request.json_body = std::move(json_body);
  request.token = std::move(token);
  request.device_id = state.device_id;
  return request;
}

std::expected<std::string, CommandError> require_token(const AppState& state) {
  auto token = session_token(state);
  if (!token) return std::unexpected(CommandError::Unauthorized{});
  return std::move(*token);
}

api::SendOutcome send_request(const AppState& state, const api::PanelRequest& request) {
  return api::send(*state.client, state.base_url, request);
}

std::expected<api::PanelReply, CommandError> authed_call(const AppState& state, api::Method method, std::string path,
                                                         std::optional<std::string> json_body, bool result_needed) {
  auto token = require_token(state);
  if (!token) return std::unexpected(token.error());
  auto request = authed_request(state, std::move(*token), method, std::move(path), std::move(json_body));
  // Set after building, because authed_request leaves the field at the request's default.
  request.result_needed = result_needed;
  return api::common_status(send_request(state, request));
}

}  // namespace tessaline::desktop::commands
