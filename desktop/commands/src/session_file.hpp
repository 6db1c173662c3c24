#pragma once
// The saved sign-in record session.dat (protected) and last_email.txt in the per-user folder.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "call.hpp"
#include "tessaline/desktop/app_state.hpp"
#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::commands {

inline constexpr std::string_view kSessionFile = "session.dat";
inline constexpr std::string_view kLastEmailFile = "last_email.txt";

// The record without its token: user_id, username, email, expires_in, issued_at_unix.
Json session_info(const PersistedSession& session);

// The compact JSON of the record, the content of session.dat before protection.
std::string session_json(const PersistedSession& session);

// Reads session.dat: none when it is missing, or when it no longer opens (it is then deleted, or
// set aside when it was made under another key).
std::expected<std::optional<PersistedSession>, CommandError> read_saved_session();

// Writes session.dat and then last_email.txt, which names the last login that succeeded: a
// failed write of the record leaves the e-mail of the one before.
std::expected<void, CommandError> save_session(const PersistedSession& session);

// session.dat zero-filled and deleted.
std::expected<void, CommandError> erase_saved_session();

// The trimmed text of last_email.txt; none on any failure.
std::optional<std::string> read_last_email();

}  // namespace tessaline::desktop::commands
