// A child for the Windows platform tests: echoes its arguments, exits with a given code, sleeps
// (alone, beside a child of its own, running one as a tool run, or with its output held open by
// another process),
// talks to a pipe or serves one, runs as a service of the service control manager, or claims the
// single instance.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tessaline/platform/process.hpp"
#include "tessaline/platform/single_instance.hpp"

namespace {

std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    ::SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, wchar_t** names) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(names[0], on_control, nullptr);
  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(g_stop, INFINITE);
  report(SERVICE_STOPPED);
}

int pipe_client(const wchar_t* name) {
  HANDLE pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("open failed: %lu\n", ::GetLastError());
    return 2;
  }
  DWORD n = 0;
  ::WriteFile(pipe, "ping\n", 5, &n, nullptr);
  std::string reply;
  char c = 0;
  while (::ReadFile(pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') reply += c;
  std::printf("%s\n", reply.c_str());
  ::CloseHandle(pipe);
  return 0;
}

// Serves the pipe as a squatter would, before the real server: each client's line is answered
// with "pong". Runs until it is ended.
int pipe_server(const wchar_t* name) {
  for (;;) {
    HANDLE pipe = ::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
      char c = 0;
      DWORD n = 0;
      while (::ReadFile(pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      }
      ::WriteFile(pipe, "pong\n", 5, &n, nullptr);
      ::FlushFileBuffers(pipe);
    }
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
  }
}

// Writes its process id to the file, then sleeps for a minute.
int sleep_marked(const wchar_t* marker) {
  const std::string pid = std::to_string(::GetCurrentProcessId());
  const std::wstring partial = std::wstring(marker) + L".partial";
  HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD n = 0;
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
  ::CloseHandle(file);
  if (!::MoveFileExW(partial.c_str(), marker, MOVEFILE_REPLACE_EXISTING)) return 3;
  ::Sleep(60000);
  return 0;
}

// Starts another of us that writes its process id to the file, then sleeps for a minute: a
// child with a child of its own.
int spawn_marked(const wchar_t* marker) {
  wchar_t own[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, own, MAX_PATH) == 0) return 2;
  std::wstring command_line = L"helper sleep-marked \"" + std::wstring(marker) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(own, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info))
    return 3;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::Sleep(60000);
  return 0;
}

// Runs another of us that writes its process id to the file and sleeps for a minute, as the
// tunnel service runs an outside tool, and waits for it: ended meanwhile, it leaves that run.
int run_marked(const wchar_t* marker) {
  wchar_t own[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, own, MAX_PATH) == 0) return 2;
  tessaline::platform::ProcessSpec spec;
  spec.program = own;
  spec.args = {"sleep-marked", narrow(marker)};
  spec.time_limit = std::chrono::minutes(2);
  asio::io_context io;
  auto ran = asio::co_spawn(io, tessaline::platform::run_process(std::move(spec)), asio::use_future);
  io.run();
  return ran.get().has_value() ? 0 : 3;
}

// Gives a copy of its standard output to the process given by id, which then holds the pipe
// open whatever becomes of this one, says so with the file, and sleeps for a minute.
int hold_output(DWORD holder, const wchar_t* marker) {
  HANDLE target = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, holder);
  HANDLE copy = nullptr;
  if (!target || !::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), target, &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS)) {
    return 2;
  }
  HANDLE file = ::CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  ::CloseHandle(file);
  ::Sleep(60000);
  return 0;
}

// Claims the name once: "owner" or "another" (the owner was asked to come forward).
int claim_instance(const std::string& name) {
  auto claim = tessaline::platform::claim_single_instance(name);
  if (!claim) {
    std::printf("failed: %s\n", claim.error().message.c_str());
    return 2;
  }
  std::printf("%s\n", std::holds_alternative<tessaline::platform::AnotherInstanceRuns>(*claim) ? "another" : "owner");
  return 0;
}

// Owns the name, says so through the named event, and ends once a later start reached it.
int hold_instance(const std::string& name, const wchar_t* ready_event) {
  auto claim = tessaline::platform::claim_single_instance(name);
  if (!claim || !std::holds_alternative<std::unique_ptr<tessaline::platform::SingleInstance>>(*claim)) return 2;
  HANDLE activated = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::get<std::unique_ptr<tessaline::platform::SingleInstance>>(*claim)->on_activation([activated] { ::SetEvent(activated); });
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event);
  if (!ready || !::SetEvent(ready)) return 3;
  if (::WaitForSingleObject(activated, 60000) != WAIT_OBJECT_0) return 4;
  std::printf("activated\n");
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"echo-args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", narrow(argv[i]).c_str());
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
  if (mode == L"stderr" && argc == 3) {
    std::fprintf(stderr, "%s", narrow(argv[2]).c_str());
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"sleep-marked" && argc == 3) return sleep_marked(argv[2]);
  if (mode == L"spawn-marked" && argc == 3) return spawn_marked(argv[2]);
  if (mode == L"run-marked" && argc == 3) return run_marked(argv[2]);
  if (mode == L"hold-output" && argc == 4) return hold_output(std::wcstoul(argv[2], nullptr, 10), argv[3]);
  if (mode == L"pipe-client" && argc == 3) return pipe_client(argv[2]);
  if (mode == L"pipe-server" && argc == 3) return pipe_server(argv[2]);
  if (mode == L"claim-instance" && argc == 3) return claim_instance(narrow(argv[2]));
  if (mode == L"hold-instance" && argc == 4) return hold_instance(narrow(argv[2]), argv[3]);
  if (mode == L"service" && argc == 3) {
    SERVICE_TABLE_ENTRYW table[] = {{argv[2], service_main}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 3;
  }
  return 100;
}
