#pragma once
// The command line of tessaline-tunneld: only the first argument counts, compared exactly.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::tunneld {

std::string_view usage_text();

// Dispatches on args (args[0] is the program) and returns the exit code. run_service and
// cleanup_owned are called for their commands; everything else writes to out or err.
int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     const std::function<int()>& run_service, const std::function<int()>& cleanup_owned);

}  // namespace tessaline::tunneld
