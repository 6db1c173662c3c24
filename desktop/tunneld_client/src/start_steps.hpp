#pragma once
// Steps shared by the first start of the service and its keeper.

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include "tessaline/desktop/tunneld_client/start.hpp"

namespace tessaline::desktop {

// Sleeps unless stop is requested; false when it was.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

// To the options' log, or standard error.
void tell(const TunneldStartOptions& options, const std::string& line);

// "1 s", "250 ms".
std::string duration_text(std::chrono::milliseconds duration);

// Starts the service from the program's folder; its end is reported to `ends` when given.
Result<void> start_service(const TunneldStartOptions& options, ServiceEnds* ends);

// Probes until a service is there, at most probe_count times with a pause after each; the last
// probe's outcome. With `ends`, it stops early once no service started there runs any more.
std::expected<void, PipeOpenError> wait_for_service(const TunneldStartOptions& options, std::stop_token stop,
                                                    const ServiceEnds* ends = nullptr);

inline constexpr std::string_view kDidNotComeUpText = "tunneld did not come up within 5s";

}  // namespace tessaline::desktop
