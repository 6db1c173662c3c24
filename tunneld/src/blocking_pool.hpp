#pragma once
// The service's pool of blocking threads: service-manager calls and their pauses run there, so
// they never hold up the async runtime's workers.

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "tessaline/common/error.hpp"

namespace tessaline::tunneld {

// Prefix of the error when the work could not be handed over or did not complete.
inline constexpr std::string_view kBlockingHandOverText = "blocking task did not complete";

// Runs the work on a blocking thread and resumes the caller on its own executor with the result.
asio::awaitable<Result<void>> run_blocking(std::function<Result<void>()> work);

}  // namespace tessaline::tunneld
