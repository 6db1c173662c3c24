/*
 * Session commands over the in-memory sign-in record and its saved file: reading the current
 * record, loading the saved one into the state, signing out, and reading the last e-mail.
 */
#include "bodies.hpp"
#include "session_file.hpp"
#include "tessaline/desktop/session.hpp"

namespace tessaline::desktop::commands {

InvokeReply current_session(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto session = stored_session(**state);
  return session ? reply_value(session_info(*session)) : reply_null();
}

InvokeReply load_persisted_session(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  auto session = read_saved_session();
  if (!session) return reply_error(session.error());
  // A missing saved file is not an error: the reply is null and the state is left as it was.
  if (!*session) return reply_null();
  store_session(**state, **session);
  return reply_value(session_info(**session));
}

InvokeReply sign_out(Call& call) {
  auto state = call.state();
  if (!state) return reject(state.error());
  // The file is erased before the state is cleared. If erasing fails, the state keeps its session
  // and the command reports the error.
  if (auto erased = erase_saved_session(); !erased) return reply_error(erased.error());
  clear_session(**state);
  return reply_null();
}

InvokeReply last_email(Call&) {
  auto email = read_last_email();
  return email ? reply_value(*email) : reply_null();
}

}  // namespace tessaline::desktop::commands
