#include <algorithm>
#include <optional>
#include <string>

#include "bodies.hpp"
#include "panel_call.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"

namespace tessaline::desktop::commands {
namespace {

// Why the page must not open this checkout address; none when it may. The page opens it in the
// browser: only a secure page with a plain host, whatever the panel sends. The texts name the
// scheme at most, never the address (it may carry secrets).
std::optional<std::string> checkout_refusal(std::string_view url) {
  const std::string scheme = api::url_scheme(url);
  if (scheme != "https") {
    return "checkout address must be an https URL, not " + (scheme.empty() ? std::string("one without a scheme") : scheme);
  }
  if (api::is_https_url(url)) return std::nullopt;
  const auto authority = url.substr(std::min(url.find("//"), url.size()));
  if (authority.substr(0, authority.find_first_of("/?#", 2)).find('@') != std::string_view::npos) {
    return std::string("checkout address must not carry a user name");
  }
  return std::string("checkout address is not a valid https URL");
}

}  // namespace

InvokeReply list_plans(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_with_list(**state, "/client-portal/subscription/plans", &api::read_plan);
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
  // Refused here, not by the panel: an error of our own, not one carrying the panel's status.
  if (auto refusal = checkout_refusal(checkout->redirect_url)) return reply_error(CommandError::internal(*refusal));
  return ReplyValue{api::write_json(*checkout)};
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
