/*
 * Signs in against the panel and checks the stored session. login validates its arguments, posts
 * the credentials and rejects a token that cannot go in a header. It then fills in the user from
 * the login reply or from a follow-up auth/me request. The session is saved to disk before it is
 * stored in the shared state and returned as its summary. validate_session is a plain
 * authenticated read of the subscription.
 */
#include <chrono>

#include "bodies.hpp"
#include "panel_call.hpp"
#include "session_file.hpp"
#include "tessaline/desktop/api/unicode_text.hpp"
#include "tessaline/desktop/session.hpp"

namespace tessaline::desktop::commands {
namespace {

// Used when a 423 reply has no readable Retry-After.
constexpr std::uint64_t kDefaultLockSeconds = 60;
// Token lifetime in seconds when the reply gives none.
constexpr std::uint64_t kDefaultTokenLifetime = 3600;

// A token that no header can carry would make every later call fail until sign-out.
constexpr const char* kUnusableTokenText = "The panel sent a sign-in token that cannot be used.";

// The login's own status rules; a 2xx reply is read as LoginResponse.
std::expected<api::LoginResponse, CommandError> post_login(const AppState& state, const std::string& email,
                                                           const std::string& password) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  api::PanelRequest request;
  request.method = api::Method::Post;
  request.path = "/client-portal/auth/login";
  request.json_body = compact(body);
  auto outcome = send_request(state, request);
  if (!outcome) return std::unexpected(api::map_send_error(outcome.error()));
  const auto status = outcome->status;
  // Only 2xx is decoded; 400, 401 and 403 all count as wrong credentials, and other statuses go to
  // the generic error mapping.
  if (status >= 200 && status <= 299) return api::decode_json_response(*outcome, &api::read_login_response);
  if (status == 400 || status == 401 || status == 403) return std::unexpected(CommandError::InvalidCredentials{});
  if (status == 423) {
    return std::unexpected(CommandError::AccountLocked{
        api::parse_retry_after(outcome->retry_after).value_or(kDefaultLockSeconds)});
  }
  return std::unexpected(api::error_from_response(*outcome));
}

// GET auth/me with the new token; any failure gives nothing.
std::optional<api::UserSummary> fetch_me(const AppState& state, const std::string& token) {
  // Best effort: a failure here leaves the user unknown rather than failing the login.
  auto reply = api::common_status(
      send_request(state, authed_request(state, token, api::Method::Get, "/client-portal/auth/me")));
  if (!reply) return std::nullopt;
  auto user = api::decode_json_response(*reply, &api::read_user_summary);
  if (!user) return std::nullopt;
  return std::move(*user);
}

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, not a negative time.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

InvokeReply login(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto email = call.args().string("email");
  if (!email) return reject(email.error());
  auto password = call.args().string("password");
  if (!password) return reject(password.error());

  auto response = post_login(**state, *email, *password);
  if (!response) return reply_error(response.error());
  // Checked before anything is saved, so an unusable token never reaches disk or the shared state.
  if (!api::valid_header_value(response->access_token)) {
    return reply_error(CommandError::Network{kUnusableTokenText});
  }

  // The trimmed email is what is stored and what stands in for a missing or empty username; a
  // missing user gives user_id 0.
  const std::string trimmed(api::trim_unicode(*email));
  PersistedSession session;
  session.jwt = response->access_token;
  std::optional<api::UserSummary> user = response->user;
  if (!user) user = fetch_me(**state, session.jwt);
  session.user_id = user ? user->id : 0;
  session.username = user && !user->username.empty() ? user->username : trimmed;
  session.email = trimmed;
  session.issued_at_unix = unix_now();
  session.expires_in = response->expires_in.value_or(kDefaultTokenLifetime);

  // Saved only once every step before it has succeeded, and held in memory only once saved.
  if (auto saved = save_session(session); !saved) return reply_error(saved.error());
  store_session(**state, session);
  return reply_value(session_info(session));
}

InvokeReply validate_session(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  return reply_record(get_record(**state, "/client-portal/subscription", &api::read_subscription));
}

}  // namespace tessaline::desktop::commands
