/*
 * Builds what a child run returns and the texts for its exit and for a passed time limit.
 */
#include "run_output.hpp"

#include <utility>

#include <fmt/format.h>

namespace tessaline::platform {

std::string exit_status_text(const ExitStatus& status) {
  if (!status.code) return fmt::format("terminated by signal {}", status.signal);
  // Codes with the top bit set are shown in hex, e.g. 2147483651 as "exit code: 0x80000003".
  if (*status.code & 0x80000000u) return fmt::format("exit code: 0x{:x}", *status.code);
  return fmt::format("exit code: {}", *status.code);
}

Result<ProcessOutput> run_output(Result<ExitStatus> status, CapturedText text) {
  if (!status) return std::unexpected(status.error());
  return ProcessOutput{*status, std::move(text.out), std::move(text.err)};
}

std::unexpected<Error> timed_out(std::chrono::milliseconds limit) {
  // Whole seconds: 10000 ms gives "10 s", and 2500 ms gives "2500 ms".
  if (limit.count() % 1000 == 0) return fail(fmt::format("timed out after {} s", limit.count() / 1000));
  return fail(fmt::format("timed out after {} ms", limit.count()));
}

}  // namespace tessaline::platform
