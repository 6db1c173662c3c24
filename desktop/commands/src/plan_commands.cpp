#include "bodies.hpp"
#include "panel_call.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::commands {

InvokeReply list_plans(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_list(get_list(**state, "/client-portal/subscription/plans", &api::read_plan));
}

InvokeReply subscribe(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto tier = call.args().string("tier");
  if (!tier) return reject(tier.error());
  auto reply = authed_call(**state, api::Method::Post, "/client-portal/subscribe/" + api::percent_encode(*tier));
  if (!reply) return reply_error(reply.error());
  auto checkout = api::decode_json_response(*reply, &api::read_subscribe_response);
  if (!checkout) return reply_error(checkout.error());
  // The page opens this address in the browser: only a secure page, whatever the panel sends.
  if (!api::is_https_url(checkout->redirect_url)) {
    const std::string scheme = api::url_scheme(checkout->redirect_url);
    return reply_error(CommandError::Panel{
        reply->status, "checkout address must be an https URL, not " + (scheme.empty() ? "one without a scheme" : scheme)});
  }
  return reply_value(api::to_json(*checkout));
}

InvokeReply get_branding(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  api::PanelRequest request;
  request.path = "/api/v1/public/branding";
  request.unauthorized_is_final = false;  // a 401 here is an ordinary panel error
  auto outcome = send_request(**state, request);
  if (!outcome) return reply_error(api::map_send_error(outcome.error()));
  if (outcome->status < 200 || outcome->status > 299) return reply_error(api::error_from_response(*outcome));
  return reply_record(api::decode_json_response(*outcome, &api::read_branding));
}

}  // namespace tessaline::desktop::commands
