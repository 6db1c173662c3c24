#pragma once
// The command names, how each runs, and its body. One line per command.

#include <span>
#include <string_view>
#include <variant>

#include "call.hpp"

namespace tessaline::desktop::commands {

enum class Mode { Sync, Async };

using CommandBody = InvokeReply (*)(Call& call);
// An asynchronous body that only hands its work on (a tunnel request) and answers later through
// `respond`: it runs at dispatch, on the calling thread, and holds no worker while it waits.
using HandOnBody = void (*)(Call& call, Responder respond);
// An asynchronous body whose first steps block (panel calls) and whose last one is handed on (a
// tunnel request): it runs on a worker and lets the worker go before the tunnel service answers.
struct WorkerThenHandOn {
  HandOnBody body;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::variant<CommandBody, HandOnBody, WorkerThenHandOn> body;
};

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; null for an unknown name.
const CommandSpec* find_command(std::string_view name);

}  // namespace tessaline::desktop::commands
