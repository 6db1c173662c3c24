/*
 * Finds a named tool, either in a given installation or by the default lookup, and runs it as one
 * child process bounded by a time limit. timed_out lets callers tell a passed limit from other
 * errors, and powershell_args builds the argument list for running a single script.
 */
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::tools {

// Only the start of the message is checked, so it has to match the process runner's wording for a
// passed limit.
bool timed_out(const Error& error) { return error.message.starts_with("timed out after "); }

std::vector<std::string> powershell_args(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)};
}

asio::awaitable<Result<platform::ProcessOutput>> run_tool(std::string_view tool, std::vector<std::string> args,
                                                          platform::ChildOutput output, const ToolOptions& options) {
  // With install_dir set, the tool is looked up in that installation instead of by the default
  // lookup. A tool that is not found ends the call with the lookup's error, and nothing runs.
  const auto program = options.install_dir ? platform::find_tool_in(*options.install_dir, tool)
                                           : platform::find_tool(tool);
  if (!program) co_return std::unexpected(program.error());
  platform::ProcessSpec spec;
  spec.program = *program;
  spec.args = std::move(args);
  spec.output = output;
  // The process runner enforces the limit and ends the tool once the limit passes.
  spec.time_limit = options.limit;
  co_return co_await platform::run_process(std::move(spec));
}

}  // namespace tessaline::tunneld::tools
