#include "pipe_server_check.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {
namespace {

struct StartedServers {
  std::mutex mutex;
  std::vector<OwnedHandle> processes;
};

StartedServers& started_servers() {
  static StartedServers servers;
  return servers;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

Result<std::vector<BYTE>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) return fail(last_os_error_text());
  return buffer;
}

// The token's facts; anything that cannot be read is an error, never a guess.
Result<void> read_token_facts(HANDLE token, PipeServerFacts& facts) {
  auto user = token_information(token, TokenUser);
  if (!user) return std::unexpected(user.error());
  facts.local_system = is_well_known(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid, WinLocalSystemSid);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return fail(last_os_error_text());
  facts.elevated = elevation.TokenIsElevated != 0;
  auto groups = token_information(token, TokenGroups);
  if (!groups) return std::unexpected(groups.error());
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const auto& group = list->Groups[i];
    const bool enabled = (group.Attributes & SE_GROUP_ENABLED) && !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    if (enabled && is_well_known(group.Sid, WinBuiltinAdministratorsSid)) facts.administrator = true;
  }
  return {};
}

}  // namespace

bool is_started_server(DWORD pid) {
  auto& servers = started_servers();
  std::lock_guard lock(servers.mutex);
  for (const auto& process : servers.processes)
    if (::GetProcessId(process.get()) == pid) return true;
  return false;
}

std::optional<std::string> pipe_server_refusal(const PipeServerFacts& facts) {
  if (facts.own_process || facts.started_by_us || facts.local_system) return std::nullopt;
  if (facts.elevated && facts.administrator) return std::nullopt;
  return fmt::format(
      "the pipe's server (process {}) runs neither as LocalSystem nor as an elevated administrator, and this program "
      "did not start it",
      facts.pid);
}

Result<PipeServerFacts> read_pipe_server_facts(HANDLE pipe) {
  PipeServerFacts facts;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return fail("cannot tell the pipe's server: " + last_os_error_text());
  facts.pid = pid;
  facts.own_process = pid == ::GetCurrentProcessId();
  facts.started_by_us = is_started_server(pid);
  if (facts.own_process || facts.started_by_us) return facts;
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return fail(fmt::format("cannot open the pipe's server (process {}): {}", pid, last_os_error_text()));
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token))
    return fail(fmt::format("cannot read the pipe's server's token (process {}): {}", pid, last_os_error_text()));
  OwnedHandle token(raw_token);
  if (auto read = read_token_facts(token.get(), facts); !read)
    return fail(fmt::format("cannot read the pipe's server's token (process {}): {}", pid, read.error().message));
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
  if (pid == 0) return;
  auto& servers = started_servers();
  std::lock_guard lock(servers.mutex);
  std::erase_if(servers.processes, [pid](const OwnedHandle& kept) { return ::GetProcessId(kept.get()) == pid; });
}

}  // namespace tessaline::platform::win
