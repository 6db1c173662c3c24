#pragma once
// The signed-in desktop user when the program runs with full rights on that user's behalf.
//
// On Windows the elevated program's folders give the user full access by inheritance. Here root
// acts for a desktop user when PKEXEC_UID (then SUDO_UID) names one and the home folder in use
// belongs to that user; what root then makes in that user's folders is handed to that user.
// Root working in its own home (the usual sudo set-up) acts for nobody.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tessaline::platform {

struct DesktopUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Empty when we are not root, or root acts for nobody.
std::optional<DesktopUser> other_desktop_user();

// Gives a new entry to the desktop user when root acts for one and the folder that holds the
// entry belongs to that user; links are not followed. Otherwise changes nothing.
std::error_code hand_to_desktop_user(const std::filesystem::path& path);

// Gives `dir` and every entry below it that belongs to root to the desktop user, never
// following a link (also not one swapped in meanwhile). Nothing when root acts for nobody or
// `dir` does not belong to that user already.
std::error_code hand_tree_to_desktop_user(const std::filesystem::path& dir);

}  // namespace tessaline::platform
