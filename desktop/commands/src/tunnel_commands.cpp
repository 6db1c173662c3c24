/*
 * Commands that pass requests to the tunnel service. Each gets the service client from the call
 * and sends one request asynchronously, with the dispatch time as the start of its reply limit. It
 * answers through the responder once the reply arrives. Install builds a Connect from the page's
 * config text, flavour word and optional name, while disconnect and status need no app state.
 */
#include <chrono>

#include "bodies.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tunnel_request.hpp"

namespace tessaline::desktop::commands {
namespace {

// The reply limit counts from now, the dispatch.
auto dispatched() { return std::chrono::steady_clock::now(); }

// Shared by install and disconnect, which both reply null on success.
InvokeReply accepted(const TunnelReply& reply) { return reply ? reply_null() : reply_error(reply.error()); }

// Only a Status response yields a snapshot. A successful reply of any other kind is an internal
// error that names what came back.
InvokeReply status_of(const TunnelReply& reply) {
  if (!reply) return reply_error(reply.error());
  if (const auto* status = std::get_if<protocol::response::Status>(&*reply)) {
    return ReplyValue{status_snapshot_json(status->snapshot)};
  }
  return reply_error(CommandError::internal("unexpected tunneld response: " + response_debug_text(*reply)));
}

}  // namespace

void tunnel_install_config(Call& call, Responder respond) {
  auto state = call.state();
  // The state is needed only for its base URL, which supplies the panel host of the tunnel config.
  if (!state) return respond(reject(state.error()));
  auto tunneld = call.tunneld();
  if (!tunneld) return respond(reject(tunneld.error()));
  auto wg_quick = call.args().string("wgQuick");
  if (!wg_quick) return respond(reject(wg_quick.error()));
  auto flavor = call.args().string("flavor");
  if (!flavor) return respond(reject(flavor.error()));
  auto name = call.args().optional_string("name");
  if (!name) return respond(reject(name.error()));

  // Any reply means the service accepted it.
  (*tunneld)->request_async(connect_request((*state)->base_url, std::move(*wg_quick), *flavor, std::move(*name)),
                            dispatched(), [respond](TunnelReply reply) { respond(accepted(reply)); });
}

void tunnel_disconnect(Call& call, Responder respond) {
  auto tunneld = call.tunneld();
  if (!tunneld) return respond(reject(tunneld.error()));
  (*tunneld)->request_async(protocol::request::Disconnect{}, dispatched(),
                            [respond](TunnelReply reply) { respond(accepted(reply)); });
}

void tunnel_status(Call& call, Responder respond) {
  auto tunneld = call.tunneld();
  if (!tunneld) return respond(reject(tunneld.error()));
  (*tunneld)->request_async(protocol::request::Status{}, dispatched(),
                            [respond](TunnelReply reply) { respond(status_of(reply)); });
}

}  // namespace tessaline::desktop::commands
