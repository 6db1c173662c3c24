#include "bodies.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tunnel_request.hpp"

namespace tessaline::desktop::commands {

InvokeReply tunnel_install_config(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto tunneld = call.tunneld();
  if (!tunneld) return reject(tunneld.error());
  auto wg_quick = call.args().string("wgQuick");
  if (!wg_quick) return reject(wg_quick.error());
  auto flavor = call.args().string("flavor");
  if (!flavor) return reject(flavor.error());
  auto name = call.args().optional_string("name");
  if (!name) return reject(name.error());

  auto reply = (*tunneld)->request(connect_request((*state)->base_url, std::move(*wg_quick), *flavor, std::move(*name)));
  return reply ? reply_null() : reply_error(reply.error());  // any reply means accepted
}

InvokeReply tunnel_disconnect(Call& call) {
  auto tunneld = call.tunneld();
  if (!tunneld) return reject(tunneld.error());
  auto reply = (*tunneld)->request(protocol::request::Disconnect{});
  return reply ? reply_null() : reply_error(reply.error());
}

InvokeReply tunnel_status(Call& call) {
  auto tunneld = call.tunneld();
  if (!tunneld) return reject(tunneld.error());
  auto reply = (*tunneld)->request(protocol::request::Status{});
  if (!reply) return reply_error(reply.error());
  if (const auto* status = std::get_if<protocol::response::Status>(&*reply)) {
    return ReplyValue{status_snapshot_json(status->snapshot)};
  }
  return reply_error(CommandError::internal("unexpected tunneld response: " + response_debug_text(*reply)));
}

}  // namespace tessaline::desktop::commands
