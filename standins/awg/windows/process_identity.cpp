// A process's identity: its id and its creation time, while it has not ended.
#include <windows.h>

#include <cstdint>

#include "tunnel_host.hpp"

namespace tessaline::standins::awg {

// Returns GetCurrentProcessId as a long, the same id type process_start_time takes.
long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

// Returns nothing when the process cannot be opened, has ended, or its times cannot be read.
std::optional<std::string> process_start_time(long pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  // Both queries run before CloseHandle, so their results are kept in flags and checked only after
  // the handle is released.
  const bool timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!alive || !timed) return std::nullopt;
  // FILETIME holds a 64-bit tick count in two 32-bit halves: high 1 and low 5 give the text
  // "4294967301".
  return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

}  // namespace tessaline::standins::awg
