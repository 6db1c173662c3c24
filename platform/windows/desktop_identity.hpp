#pragma once
// Whether the desktop shell's token may stand for the program's user in the storage probe.

#include <cstdint>
#include <string>

namespace tessaline::platform::win {

struct TokenIdentity {
  std::wstring user_sid;  // text form
  std::uint32_t session_id = 0;
  bool elevated = false;
};

// Only the same user in the same session, and not elevated: a shell run by another user, in
// another session or with full rights would let the probe pass for a folder the user cannot write.
inline bool shell_stands_for_user(const TokenIdentity& own, const TokenIdentity& shell) {
  return own.user_sid == shell.user_sid && own.session_id == shell.session_id && !shell.elevated;
}

}  // namespace tessaline::platform::win
