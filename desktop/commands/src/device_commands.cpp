#include "bodies.hpp"
#include "panel_call.hpp"
#include "tessaline/desktop/api/server_table.hpp"

namespace tessaline::desktop::commands {

InvokeReply create_device(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto label = call.args().string("label");
  if (!label) return reject(label.error());
  Json body = Json::object();
  body["label"] = *label;
  auto reply = authed_call(**state, api::Method::Post, "/client-portal/devices", compact(body));
  if (!reply) return reply_error(reply.error());
  return reply_record(api::decode_json_response(*reply, &api::read_device));
}

InvokeReply list_devices(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto token = require_token(**state);
  if (!token) return reply_error(token.error());

  // Both lists at once; the first failure ends the command and the other request is dropped.
  const api::PanelRequest requests[] = {
      authed_request(**state, *token, api::Method::Get, "/client-portal/devices"),
      authed_request(**state, *token, api::Method::Get, "/client-portal/servers"),
  };
  // The devices' reply waits, unread, for the server list; a server list that arrives first is
  // checked at once, so that its fault is the first failure. Then only the servers the devices
  // name are kept, and each device is read, completed and written in turn.
  std::optional<CommandError> failure;
  std::optional<api::PanelReply> devices, servers;
  api::send_all(*(*state)->client, (*state)->base_url, requests, 2, [&](std::size_t i, api::SendOutcome outcome) {
    auto reply = api::common_status(std::move(outcome));
    if (!reply) {
      failure = reply.error();
    } else if (i == 0) {
      devices = std::move(*reply);
    } else {
      if (!devices) {
        if (auto checked = api::check_server_list(*reply); !checked) failure = checked.error();
      }
      servers = std::move(*reply);
    }
    return !failure.has_value();
  });
  if (failure) return reply_error(*failure);
  auto text = api::complete_devices(*devices, *servers);
  if (!text) return reply_error(text.error());
  return ReplyValue{std::move(*text)};
}

}  // namespace tessaline::desktop::commands
