#pragma once
// The storage check's access to the real system.

#include <memory>

#include "profile_check.hpp"

namespace tessaline::desktop::app {

std::unique_ptr<ProfileSystem> make_system_profile_access();

}  // namespace tessaline::desktop::app
