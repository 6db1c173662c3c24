/*
 * Connects the tunnel to one chosen server. The arguments and the DNS override are checked first.
 * The panel is then told to switch the device slot to that server, and the server's config text is
 * fetched. That text is optionally rewritten with the DNS list and handed to the tunnel service as
 * a Connect request. Each step runs only when the one before succeeded, and every path ends with
 * one call to the responder.
 */
#include <chrono>

#include "bodies.hpp"
#include "dns_override.hpp"
#include "panel_call.hpp"
#include "tessaline/desktop/api/unicode_text.hpp"
#include "tunnel_request.hpp"

namespace tessaline::desktop::commands {
namespace {

// The wait reported when a 429 from the switch carries no Retry-After that parses.
constexpr std::uint64_t kDefaultSwitchWait = 6;

// The type is lower-cased with Unicode rules before matching, so "WireGuard" gives Standard and
// "AmneziaWG" gives Amnezia. Any other type is refused, and the message names it in lower case.
std::expected<protocol::Flavor, CommandError> region_flavor(std::string_view server_type) {
  const std::string lower = api::to_lower_unicode(server_type);
  if (lower == "wireguard") return protocol::Flavor::Standard;
  if (lower == "amneziawg") return protocol::Flavor::Amnezia;
  return std::unexpected(CommandError::internal("Unsupported protocol '" + lower +
                                                "'. Only wireguard and amneziawg are wired."));
}

// The switch has its own 429; its reply must be a Device, which is then dropped.
std::expected<void, CommandError> switch_server(const AppState& state, const std::string& token, std::int64_t slot,
                                                std::int64_t server) {
  Json body = Json::object();
  body["server_id"] = server;
  auto request = authed_request(state, token, api::Method::Post,
                                "/client-portal/devices/" + std::to_string(slot) + "/switch-server", compact(body));
  auto outcome = send_request(state, request);
  // A 429 is caught before the common mapping so that it becomes AccountLocked with the panel's
  // wait. A send failure has no status and falls through to common_status.
  if (outcome && outcome->status == 429) {
    return std::unexpected(
        CommandError::AccountLocked{api::parse_retry_after(outcome->retry_after).value_or(kDefaultSwitchWait)});
  }
  auto reply = api::common_status(std::move(outcome));
  if (!reply) return std::unexpected(reply.error());
  // The decoded device only checks the reply's shape: a reply that is not a Device fails the
  // command, and a valid one is discarded.
  auto device = api::decode_json_response(*reply, &api::read_device);
  if (!device) return std::unexpected(device.error());
  return {};
}

std::expected<std::string, CommandError> fetch_config_text(const AppState& state, const std::string& token,
                                                           std::int64_t slot, std::int64_t server) {
  auto reply = api::common_status(send_request(
      state, authed_request(state, token, api::Method::Get,
                            "/client-portal/devices/" + std::to_string(slot) + "/config/" + std::to_string(server))));
  if (!reply) return std::unexpected(reply.error());
  auto body = api::decode_json_response(*reply, &api::read_config_body);
  if (!body) return std::unexpected(body.error());
  // config_text wins when present. Otherwise config is used only when it is a JSON string, and
  // anything else counts as an empty config.
  if (body->config_text) return std::move(*body->config_text);
  if (body->config.type == json::Value::Type::String) return std::move(body->config.text);
  return std::unexpected(CommandError::internal("panel returned an empty tunnel config"));
}

}  // namespace

void connect_to_region(Call& call, Responder respond) {
  auto state = call.state();
  if (!state) return respond(reject(state.error()));
  auto tunneld = call.tunneld();
  if (!tunneld) return respond(reject(tunneld.error()));
  auto slot = call.args().integer("slotId");
  if (!slot) return respond(reject(slot.error()));
  auto server = call.args().integer("serverId");
  if (!server) return respond(reject(server.error()));
  auto server_type = call.args().string("serverType");
  if (!server_type) return respond(reject(server_type.error()));
  auto region = call.args().string("regionName");
  if (!region) return respond(reject(region.error()));
  auto dns = call.args().optional_string("dnsOverride");
  if (!dns) return respond(reject(dns.error()));

  auto flavor = region_flavor(*server_type);
  if (!flavor) return respond(reply_error(flavor.error()));
  // The DNS text goes into a configuration that a service with full rights runs: addresses only,
  // checked before anything is sent anywhere.
  const bool override_dns = *dns && !api::trim_unicode(**dns).empty();
  // A missing or blank override means none, so the panel's DNS stays. A given list must pass this
  // check before any request is made.
  if (override_dns && !is_dns_server_list(**dns)) {
    return respond(reply_error(CommandError::internal("dnsOverride must be IP addresses separated by commas")));
  }
  auto token = require_token(**state);
  if (!token) return respond(reply_error(token.error()));

  // The switch runs before the config fetch, and both name the same slot and server.
  if (auto switched = switch_server(**state, *token, *slot, *server); !switched) return respond(reply_error(switched.error()));
  auto text = fetch_config_text(**state, *token, *slot, *server);
  if (!text) return respond(reply_error(text.error()));
  std::string conf = override_dns ? apply_dns_override(*text, **dns) : std::move(*text);

  protocol::TunnelConfig tunnel;
  tunnel.flavor = *flavor;
  tunnel.name = std::move(*region);
  tunnel.conf = std::move(conf);
  // The host of the panel's base URL, or none when that URL has no host.
  tunnel.panel_host = endpoint_host((*state)->base_url);
  // The reply limit counts from here: the panel's part is done.
  (*tunneld)->request_async(protocol::request::Connect{std::move(tunnel)}, std::chrono::steady_clock::now(),
                            [respond](TunnelReply reply) { respond(reply ? reply_null() : reply_error(reply.error())); });
}

}  // namespace tessaline::desktop::commands
