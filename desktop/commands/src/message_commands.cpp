/*
 * Panel commands for notifications and support messages. Each first takes the app state and
 * rejects the call without it, then either relays a list from a GET or sends a POST whose body is
 * not read. Argument faults are rejected before any request. Token and panel faults come back as
 * error replies, and a successful POST replies null.
 */
#include "bodies.hpp"
#include "panel_call.hpp"

namespace tessaline::desktop::commands {
namespace {

// Folds a body-less panel call into the command reply: any success becomes null, whatever the
// panel sent back.
InvokeReply null_or_error(const std::expected<api::PanelReply, CommandError>& reply) {
  return reply ? reply_null() : reply_error(reply.error());
}

}  // namespace

InvokeReply list_notifications(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_with_list(**state, "/client-portal/notifications", &api::read_notification);
}

InvokeReply mark_notification_read(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  // The id goes into the path as its decimal text, so id 42 posts to
  // /client-portal/notifications/42/read.
  auto id = call.args().integer("id");
  if (!id) return reject(id.error());
  return null_or_error(authed_call(**state, api::Method::Post,
                                   "/client-portal/notifications/" + std::to_string(*id) + "/read", std::nullopt,
                                   /*result_needed=*/false));
}

InvokeReply mark_all_notifications_read(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return null_or_error(authed_call(**state, api::Method::Post, "/client-portal/notifications/mark-all-read",
                                   std::nullopt, /*result_needed=*/false));
}

InvokeReply list_support_messages(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_with_list(**state, "/client-portal/support/messages", &api::read_support_message);
}

InvokeReply send_support_message(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto text = call.args().string("text");
  if (!text) return reject(text.error());
  // The text is sent as the only key of a JSON object, written compact.
  Json body = Json::object();
  body["text"] = *text;
  return null_or_error(
      authed_call(**state, api::Method::Post, "/client-portal/support/send", compact(body), /*result_needed=*/false));
}

}  // namespace tessaline::desktop::commands
