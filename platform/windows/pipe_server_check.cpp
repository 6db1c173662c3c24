/*
 * Gathers what a client can learn about the server end of the pipe and judges whether to trust it.
 * read_pipe_server_facts takes the server's process id, checks it against the processes this
 * program started, and reads the pipe's owner; pipe_server_refusal then accepts this process, a
 * started one, or an owner of LocalSystem or Administrators. The started processes are one list
 * for the whole process, guarded by its mutex, each kept as a duplicated handle.
 */
#include "pipe_server_check.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <aclapi.h>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {
namespace {

struct StartedServers {
  std::mutex mutex;
  std::vector<OwnedHandle> processes;
};

StartedServers& started_servers() {
  // A function-local static, built on first use; its construction is thread-safe.
  static StartedServers servers;
  return servers;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  // SECURITY_MAX_SID_SIZE fits any SID, so the well-known one always fits; a failure to build it
  // counts as no match.
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// The owner of the pipe object behind the handle, read from the object itself.
Result<void> read_pipe_owner(HANDLE pipe, PipeServerFacts& facts) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return fail(os_error_text(static_cast<int>(error)));
  // With no owner both flags stay false, and the pipe is then accepted only by its process.
  if (owner != nullptr) {
    facts.owned_by_system = is_well_known(owner, WinLocalSystemSid);
    facts.owned_by_administrators = is_well_known(owner, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(descriptor);
  return {};
}

}  // namespace

bool is_started_server(DWORD pid) {
  auto& servers = started_servers();
  std::lock_guard lock(servers.mutex);
  // A kept handle holds its process, so a matching id is that very process.
  for (const auto& process : servers.processes)
    if (::GetProcessId(process.get()) == pid) return true;
  return false;
}

std::optional<std::string> pipe_server_refusal(const PipeServerFacts& facts) {
  if (facts.own_process || facts.started_by_us) return std::nullopt;
  if (facts.owned_by_system || facts.owned_by_administrators) return std::nullopt;
  return fmt::format(
      "the pipe's owner is neither LocalSystem nor Administrators, and this program did not start its server "
      "(process {})",
      facts.pid);
}

Result<PipeServerFacts> read_pipe_server_facts(HANDLE pipe) {
  PipeServerFacts facts;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return fail("cannot tell the pipe's server: " + last_os_error_text());
  facts.pid = pid;
  facts.own_process = pid == ::GetCurrentProcessId();
  facts.started_by_us = is_started_server(pid);
  if (auto owner = read_pipe_owner(pipe, facts); !owner)
    return fail("cannot read the owner of the pipe: " + owner.error().message);
  return facts;
}

void remember_started_server(HANDLE process) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, PROCESS_QUERY_LIMITED_INFORMATION,
                         FALSE, 0))
    return;  // not remembered: the server is then judged by its token alone
  auto& servers = started_servers();
  std::lock_guard lock(servers.mutex);
  servers.processes.emplace_back(copy);
}

void forget_started_server(HANDLE process) {
  const DWORD pid = ::GetProcessId(process);
  // A handle whose id cannot be read matches nothing, so nothing is removed.
  if (pid == 0) return;
  auto& servers = started_servers();
  std::lock_guard lock(servers.mutex);
  // Removes every kept entry with that id.
  std::erase_if(servers.processes, [pid](const OwnedHandle& kept) { return ::GetProcessId(kept.get()) == pid; });
}

}  // namespace tessaline::platform::win
