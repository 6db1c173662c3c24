#pragma once
// Who may be the server behind the tunnel service's pipe, seen from a client: the client sends
// whole tunnel configurations, private keys included, so it talks only to a server it can trust.

#include <windows.h>

#include <optional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform::win {

// What the client learns of the pipe and of its server's process.
struct PipeServerFacts {
  DWORD pid = 0;
  bool own_process = false;           // the server is this very process
  bool started_by_us = false;         // a process this program started and still holds
  bool owned_by_system = false;       // the pipe object's owner is LocalSystem
  bool owned_by_administrators = false;  // the pipe object's owner is Administrators
};

// Why such a server is refused, or nothing when it may serve us. Accepted: this process, a
// process this program started, and a pipe owned by LocalSystem or Administrators. The pipe's
// owner is read on the object itself: a process id can pass to another process once its
// process has ended, and so can say nothing of who made the pipe.
std::optional<std::string> pipe_server_refusal(const PipeServerFacts& facts);

// The facts about the pipe and its server at the other end of a connected client handle.
Result<PipeServerFacts> read_pipe_server_facts(HANDLE pipe);

// A process this program started, accepted as the pipe's server for the rest of our life. The
// handle is duplicated and kept, so its process id cannot pass to another process meanwhile.
void remember_started_server(HANDLE process);
// That process has ended: its kept handle is closed (not before, or its id could pass on).
void forget_started_server(HANDLE process);
// Whether the process of this id is one remembered above.
bool is_started_server(DWORD pid);

}  // namespace tessaline::platform::win
