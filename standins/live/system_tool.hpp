#pragma once
// The system's own network tools (ip, wg, wireguard-go, nft) that the live mode drives. They are
// found in the system folders only, never through PATH, and every argument is passed on its own.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins::live {

struct ToolResult {
  int exit_code = -1;  // -1 when a signal ended the tool
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

// /usr/sbin, /usr/bin, /sbin or /bin; an error names the missing tool.
std::expected<std::filesystem::path, std::string> system_tool(std::string_view name);

// Runs a program given by its full path to its end with `input` on its standard input; output
// is captured.
std::expected<ToolResult, std::string> run_program(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args, std::string_view input = {});

// run_program for a system tool.
std::expected<ToolResult, std::string> run_tool(std::string_view name, const std::vector<std::string>& args,
                                                std::string_view input = {});

// Runs the tool with our own standard output (for text that must not pass through us, such as a
// dump carrying a private key); returns its exit code.
std::expected<int, std::string> run_tool_passthrough(std::string_view name, const std::vector<std::string>& args);

// Starts a long-running tool that gets SIGTERM when this process ends; its output goes to our
// standard error. Returns its pid.
std::expected<pid_t, std::string> start_tool(std::string_view name, const std::vector<std::string>& args);

// The first line of a failed tool's error output, for an error text.
std::string first_error_line(const ToolResult& result);

}  // namespace tessaline::standins::live
