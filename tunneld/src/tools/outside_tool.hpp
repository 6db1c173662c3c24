#pragma once
// Runs the system tools of the host routes, DNS forcing and the kill switch (route, netsh,
// powershell): taken from the installation's own tool folder, each argument passed on its own,
// and bounded in time so that one hung tool cannot stall the tunnel's life cycle.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/common/error.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::tunneld::tools {

inline constexpr std::chrono::milliseconds kToolTimeLimit{10000};

struct ToolOptions {
  // The installation folder whose "tools" folder holds the tools; by default the running program's.
  std::optional<std::filesystem::path> install_dir;
  // A tool still running after this is ended and the call fails.
  std::chrono::milliseconds limit = kToolTimeLimit;
};

// The tool's exit status (and output when captured). An error when the tool is missing, cannot be
// started, or runs past the limit ("timed out after 10 s"; the tool has been ended by then).
// Whether a run_tool error is the time limit rather than a tool that could not be started.
bool timed_out(const Error& error);

// PowerShell's arguments for running one script: no profile, no prompts, any execution policy.
std::vector<std::string> powershell_args(std::string script);

asio::awaitable<Result<platform::ProcessOutput>> run_tool(std::string_view tool, std::vector<std::string> args,
                                                          platform::ChildOutput output, const ToolOptions& options);

}  // namespace tessaline::tunneld::tools
