#include <chrono>
#include <limits>
#include <unordered_set>

#include "bodies.hpp"
#include "panel_call.hpp"
#include "tessaline/desktop/api/http_client.hpp"

namespace tessaline::desktop::commands {
namespace {

// One probe per distinct id, all at once: a silent server must not hold back the others. The
// bound on ids keeps the sockets and threads in reach; the client's pool keeps a connection for
// each.
constexpr std::size_t kMaxProbeIds = 256;
static_assert(kMaxProbeIds <= api::kPooledConnections);

constexpr json::KnownKey kProbeKeys[] = {{"rtt_ms"}};
constexpr json::Shape kProbeShape{kProbeKeys};

// The round-trip time of one probe reply, or nothing for any fault (a repeated `rtt_ms` among
// them). Only that key is built, so a large reply costs nothing beyond its bytes.
std::optional<std::uint32_t> probe_rtt(const api::SendOutcome& outcome) {
  if (!outcome || outcome->status < 200 || outcome->status > 299) return std::nullopt;
  auto value = json::read_record(outcome->body, kProbeShape);
  if (!value || value->type != json::Value::Type::Object || value->members.size() != 1) return std::nullopt;
  const json::Value& rtt = value->members.front().value;
  if (rtt.type != json::Value::Type::Unsigned) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(rtt.unsigned_number, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

InvokeReply probe_endpoints(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto ids = call.args().integer_list("serverIds");
  if (!ids) return reject(ids.error());
  auto token = require_token(**state);
  if (!token) return reply_error(token.error());
  std::vector<std::int64_t> distinct;
  std::unordered_set<std::int64_t> seen;
  for (const auto id : *ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  if (distinct.size() > kMaxProbeIds) {
    return reply_error(CommandError::internal("too many server ids to probe (at most " +
                                              std::to_string(kMaxProbeIds) + ")"));
  }
  // One deadline for the whole command: a probe not answered by then counts as failed.
  const auto limit = (*state)->client->settings().probe_timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<api::PanelRequest> requests;
  requests.reserve(distinct.size());
  for (const auto id : distinct) {
    auto request = authed_request(**state, *token, api::Method::Get,
                                  "/client-portal/servers/" + std::to_string(id) + "/probe");
    request.unauthorized_is_final = false;
    request.total_timeout = limit;
    request.deadline = deadline;
    requests.push_back(std::move(request));
  }
  std::vector<std::optional<std::uint32_t>> results(distinct.size());
  api::send_all(*(*state)->client, (*state)->base_url, requests, requests.size(),
                [&results](std::size_t i, api::SendOutcome outcome) {
                  results[i] = probe_rtt(outcome);
                  return true;
                });

  Json out = Json::object();
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    out[std::to_string(distinct[i])] = results[i] ? Json(*results[i]) : Json(nullptr);
  }
  return reply_value(out);
}

}  // namespace tessaline::desktop::commands
