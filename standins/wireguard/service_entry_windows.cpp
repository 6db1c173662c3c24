// The stand-in's tunnel service under the Windows service control manager: the dispatcher runs
// the service's body on a thread; the stop control reaches it as the signal it already handles.
#include <windows.h>

#include <csignal>
#include <thread>

#include "service_entry.hpp"
#include "tunnel_service.hpp"

namespace tessaline::standins {
namespace {

std::string g_conf_path;
SERVICE_STATUS_HANDLE g_status = nullptr;

void report(DWORD state, DWORD exit_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exit_code;
  ::SetServiceStatus(g_status, &status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    std::raise(SIGTERM);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, wchar_t** names) {
  g_status = ::RegisterServiceCtrlHandlerExW(names[0], on_control, nullptr);
  report(SERVICE_RUNNING);
  const int code = run_tunnel_service(g_conf_path);
  report(SERVICE_STOPPED, static_cast<DWORD>(code));
}

}  // namespace

int run_as_tunnel_service(const std::string& conf_path) {
  g_conf_path = conf_path;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), service_main}, {nullptr, nullptr}};
  // Started by hand rather than by the manager: run as a plain process.
  if (!::StartServiceCtrlDispatcherW(table)) return run_tunnel_service(conf_path);
  return 0;
}

}  // namespace tessaline::standins
