// The library's call as the service process towards the service control manager, as the real
// library does it: the dispatcher runs the service on its thread, which reports running once the
// tunnel is up and stopped when it has ended; the stop control ends the tunnel.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <atomic>

#include "tunnel_host.hpp"

namespace tessaline::standins::awg {
namespace {

namespace fs = std::filesystem;

// Set by the service stop or shutdown control or by the console handler. Both TunnelControl stop
// callbacks read it, so the tunnel sees a stop request the same way whichever way the process
// runs.
std::atomic<bool> g_stop{false};
SERVICE_STATUS_HANDLE g_status = nullptr;
// Points at host_tunnel's argument. service_main runs while StartServiceCtrlDispatcherW blocks in
// host_tunnel, so the function outlives every use through this pointer.
const std::function<bool(const TunnelControl&)>* g_tunnel = nullptr;
// Carries the tunnel's result out of service_main to host_tunnel's return value. It stays false if
// no status handle could be registered.
bool g_result = false;

void report(DWORD state, bool failed = false) {
  // Shared by every report and never reset. Each pending report gets the next checkpoint so the
  // manager sees progress, and other states send 0.
  static DWORD checkpoint = 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the manager does not send them during
  // start or stop.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = failed ? 1 : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++checkpoint : 0;
  // The wait hint is in milliseconds: 10 seconds per checkpoint.
  status.dwWaitHint = pending ? 10000 : 0;
  ::SetServiceStatus(g_status, &status);
}

// Stop and shutdown only raise the flag and report stop pending. The tunnel function notices
// g_stop and returns, and service_main then reports stopped.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_stop = true;
      report(SERVICE_STOP_PENDING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The third callback reports SERVICE_RUNNING under the service manager and does nothing in a plain
// process. The other two both read g_stop.
const TunnelControl& control_of(bool as_service) {
  static const TunnelControl service{[] { return g_stop.load(); }, [] { return g_stop.load(); },
                                     [] { report(SERVICE_RUNNING); }};
  static const TunnelControl plain{[] { return g_stop.load(); }, [] { return g_stop.load(); }, [] {}};
  return as_service ? service : plain;
}

void WINAPI service_main(DWORD, wchar_t** names) {
  g_status = ::RegisterServiceCtrlHandlerExW(names && names[0] ? names[0] : L"", on_control, nullptr);
  if (!g_status) return;
  report(SERVICE_START_PENDING);
  // Blocks for the tunnel's whole life. Meanwhile stop controls reach on_control, which only sets
  // the flag this call watches.
  g_result = (*g_tunnel)(control_of(true));
  report(SERVICE_STOPPED, !g_result);
}

BOOL WINAPI on_console_event(DWORD) {
  // Any console event, not only Ctrl+C, asks the tunnel to stop. Returning TRUE keeps the default
  // handler from ending the process before teardown.
  g_stop = true;
  return TRUE;
}

}  // namespace

bool host_tunnel(const std::function<bool(const TunnelControl&)>& tunnel) {
  g_tunnel = &tunnel;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), service_main}, {nullptr, nullptr}};
  // Returns only after service_main has finished, so g_result already holds the tunnel's outcome.
  if (::StartServiceCtrlDispatcherW(table)) return g_result;
  // Only this error means the process was not started by the service manager. Any other dispatcher
  // failure ends here with false.
  if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
  // Started by hand rather than by the service manager: a plain process that Ctrl+C ends.
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  return tunnel(control_of(false));
}

void say(const std::string& line) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  // Without a standard error handle, as in a service with no console, the line is dropped.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Writes to a temporary file created with the restricted descriptor and renames it over the
// target. Readers then see the old text or the complete new one, and the file carries its access
// rules from the moment it exists.
bool write_private_file(const fs::path& path, const std::string& text) {
  // The system, the administrators and the file's owner only.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // concat appends to the file name itself: "state.json" becomes "state.json.tmp".
  const fs::path tmp = fs::path(path).concat(L".tmp");
  const HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  // The handle is closed whatever the write's result, and a close failure also makes the result
  // false.
  ok = ::CloseHandle(file) && ok;
  return ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) && ok;
}

void append_line(const fs::path& path, const std::string& line) {
  // Opens or creates the file and writes only at its end. Sharing read, write and delete keeps
  // other holders of the file unblocked. No newline is added, and every failure is ignored.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace tessaline::standins::awg
