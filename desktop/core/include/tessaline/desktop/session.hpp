#pragma once
// The signed-in record held in AppState. Each operation holds the mutex only for its copy or
// replacement, never across a file operation or a request.

#include <optional>
#include <string>

#include "tessaline/desktop/app_state.hpp"

namespace tessaline::desktop {

inline std::optional<PersistedSession> stored_session(const AppState& state) {
  std::lock_guard lock(state.auth_mutex);
  return state.auth.session;
}

inline void store_session(AppState& state, PersistedSession session) {
  std::lock_guard lock(state.auth_mutex);
  state.auth.session = std::move(session);
}

inline void clear_session(AppState& state) {
  std::lock_guard lock(state.auth_mutex);
  state.auth.session.reset();
}

// A copy of the bearer token, taken at the start of every authenticated panel call.
inline std::optional<std::string> session_token(const AppState& state) {
  std::lock_guard lock(state.auth_mutex);
  if (!state.auth.session) return std::nullopt;
  return state.auth.session->jwt;
}

}  // namespace tessaline::desktop
