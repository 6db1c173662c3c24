// Windows runs the desktop program as the signed-in user itself: elevated, it is still that
// user (with the Administrators group switched on), never another account acting for them.
// What it makes in the user's folders inherits those folders' access rules, which give the user
// full access, so there is nothing to hand over.
#include "tessaline/platform/desktop_user.hpp"

namespace tessaline::platform {

std::optional<DesktopUser> other_desktop_user() { return std::nullopt; }

std::error_code hand_to_desktop_user(const std::filesystem::path&) { return {}; }

std::error_code hand_tree_to_desktop_user(const std::filesystem::path&) { return {}; }

}  // namespace tessaline::platform
