#pragma once
// Driving tessaline-vpn.exe under Wine from outside, as a user and the system would: starting it
// with the stand-in runtime's scenario and the GUI seams set, reading what they record, and
// posting to the program's windows (the tray's, the shortcut's, the quit window and the main one).
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::e2e::desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Messages the program's hidden windows take (platform/windows/gui: tray_win.cpp, quit_signals_win.cpp).
inline constexpr wchar_t kTrayClass[] = L"TessalineTrayWindow";
inline constexpr wchar_t kShortcutClass[] = L"TessalineShortcutWindow";
inline constexpr wchar_t kQuitClass[] = L"TessalineQuitWindow";
inline constexpr UINT kTrayCallback = WM_APP + 1;

// Every JSON line of a file written as the program runs (a line being written is left out).
inline std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    Json value = Json::parse(line, nullptr, false);
    if (value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

inline std::vector<Json> events(const std::vector<Json>& lines, std::string_view name) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.value("event", "") == name) out.push_back(line);
  }
  return out;
}

// Whether a line of the event holds the text (in any of its members, as JSON).
inline bool has_event_with(const fs::path& path, std::string_view name, std::string_view text = {}) {
  for (const auto& line : events(json_lines(path), name)) {
    if (text.empty() || line.dump().find(text) != std::string::npos) return true;
  }
  return false;
}

// Everything the host sent the page: its scripts and messages, in order.
inline std::vector<std::string> host_output(const fs::path& record) {
  std::vector<std::string> out;
  for (const auto& line : json_lines(record)) {
    const std::string event = line.value("event", "");
    if (event == "script" || event == "message_string" || event == "message_json") out.push_back(line.value("text", ""));
  }
  return out;
}

inline bool host_sent(const fs::path& record, std::string_view text) {
  for (const auto& out : host_output(record)) {
    if (out.find(text) != std::string::npos) return true;
  }
  return false;
}

inline HWND window_of(const Json& facts) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(facts.value("hwnd", "0x0"), nullptr, 16)));
}

inline bool process_alive(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

// The processes of that executable name whose parent is `parent`.
inline std::vector<DWORD> children_named(DWORD parent, std::wstring_view name) {
  std::vector<DWORD> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && ::lstrcmpiW(entry.szExeFile, std::wstring(name).c_str()) == 0) {
      out.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return out;
}

// One run of the program; killed when the test ends without it having exited.
class Program {
 public:
  // The environment's names set for the child only (an empty value unsets one); it runs in its
  // own folder unless another is given.
  static std::optional<Program> start(const fs::path& exe, const std::vector<std::pair<std::wstring, std::wstring>>& env,
                                      const fs::path& folder = {}) {
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : env) {
      wchar_t buffer[32768];
      const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer, 32768);
      saved.emplace_back(name, length ? std::optional<std::wstring>(std::wstring(buffer, length)) : std::nullopt);
      ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    const BOOL started = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          (folder.empty() ? exe.parent_path() : folder).c_str(), &startup, &info);
    for (const auto& [name, value] : saved) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    if (!started) return std::nullopt;
    ::CloseHandle(info.hThread);
    return Program(info.hProcess, info.dwProcessId);
  }
  Program(Program&& other) noexcept : process_(std::exchange(other.process_, nullptr)), pid_(other.pid_) {}
  Program& operator=(Program&&) = delete;
  ~Program() {
    if (!process_) return;
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_, 99);
      ::WaitForSingleObject(process_, 10000);
    }
    ::CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }
  bool running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit code once it ended within the limit.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds limit) const {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  void kill() const {
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, 10000);
  }

 private:
  Program(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  HANDLE process_;
  DWORD pid_;
};

// The program's hidden window of that class (none when it has not made one).
inline HWND program_window(const wchar_t* window_class, DWORD pid) {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(nullptr, found, window_class, nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(found, &owner);
    if (owner == pid) return found;
  }
  // Hidden message windows are not top-level windows: look among them too.
  found = nullptr;
  while ((found = ::FindWindowExW(HWND_MESSAGE, found, window_class, nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(found, &owner);
    if (owner == pid) return found;
  }
  return nullptr;
}

// The tray menu's command for an item id, from the seam log's tray-added line.
inline std::optional<WPARAM> tray_command(const fs::path& seam_log, std::string_view item) {
  for (const auto& line : events(json_lines(seam_log), "tray-added")) {
    const Json menu = line.value("menu", Json::array());
    for (const auto& entry : menu) {
      if (entry.value("id", "") == item && entry.contains("command")) return entry["command"].get<WPARAM>();
    }
  }
  return std::nullopt;
}

}  // namespace tessaline::e2e::desktop
