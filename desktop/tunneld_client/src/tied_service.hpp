#pragma once
// Starting the service as a child that ends with this process.

#include <filesystem>
#include <functional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::desktop {

// Starts `program run` with our standard streams and environment. The child is asked to end
// (SIGTERM here, so it can take its tunnel down first) as soon as this process ends. `ended` is
// called, from another thread, with how the child ended once it has.
Result<void> start_tied_service(const std::filesystem::path& program, std::function<void(std::string)> ended);

// Ends every child started above that still runs, at once.
void end_tied_services();

}  // namespace tessaline::desktop
