#pragma once
// Starting the service as a child that ends with this process.

#include <filesystem>

#include "tessaline/common/error.hpp"

namespace tessaline::desktop {

// Starts `program run` with our standard streams and environment. The child is asked to end
// (SIGTERM here, so it can take its tunnel down first) as soon as this process ends.
Result<void> start_tied_service(const std::filesystem::path& program);

}  // namespace tessaline::desktop
