#pragma once
// Who may be the server behind the tunnel service's pipe, seen from a client: the client sends
// whole tunnel configurations, private keys included, so it talks only to a server it can trust.

#include <windows.h>

#include <optional>
#include <string>

#include "tessaline/common/error.hpp"

namespace tessaline::platform::win {

// What the client learns of the server's process.
struct PipeServerFacts {
  DWORD pid = 0;
  bool own_process = false;   // the server is this very process
  bool started_by_us = false; // a process this program started and still holds
  bool local_system = false;  // its token's user is LocalSystem
  bool elevated = false;      // its token is elevated
  bool administrator = false; // Administrators is an enabled group of its token
};

// Why such a server is refused, or nothing when it may serve us. Accepted: this process, a
// process this program started, LocalSystem, and an elevated member of Administrators.
std::optional<std::string> pipe_server_refusal(const PipeServerFacts& facts);

// The facts about the server at the other end of a connected client handle.
Result<PipeServerFacts> read_pipe_server_facts(HANDLE pipe);

// A process this program started, accepted as the pipe's server for the rest of our life. The
// handle is duplicated and kept, so its process id cannot pass to another process meanwhile.
void remember_started_server(HANDLE process);
// That process has ended: its kept handle is closed (not before, or its id could pass on).
void forget_started_server(HANDLE process);
// Whether the process of this id is one remembered above.
bool is_started_server(DWORD pid);

}  // namespace tessaline::platform::win
