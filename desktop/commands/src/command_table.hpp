#pragma once
// The command names, how each runs, and its body. One line per command.

#include <span>
#include <string_view>

#include "call.hpp"

namespace tessaline::desktop::commands {

enum class Mode { Sync, Async };

using CommandBody = InvokeReply (*)(Call& call);

struct CommandSpec {
  std::string_view name;
  Mode mode;
  CommandBody body;
};

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; null for an unknown name.
const CommandSpec* find_command(std::string_view name);

}  // namespace tessaline::desktop::commands
