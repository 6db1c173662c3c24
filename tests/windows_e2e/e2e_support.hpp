#pragma once
// What the end-to-end tests under Wine share: the installation laid out by the build, a client
// session on the tunnel service's pipe, the service manager's view, and waiting for conditions.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/process.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds only a failing run: a loaded machine starts Wine processes slowly.
constexpr auto kPatience = 90s;

// The installation the build lays out: build-windows/bin beside build-windows/tests.
inline fs::path bin_dir() { return (*platform::executable_dir() / ".." / "bin").lexically_normal(); }

inline void set_env(const wchar_t* name, const fs::path& value) { ::SetEnvironmentVariableW(name, value.c_str()); }

// A random part for the names of a test's folders: Wine hands the same process ids out again, so a
// later run would otherwise meet what an earlier one left.
inline std::string random_part() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

// A data folder of this test's own, made and set as the services' ProgramData.
inline fs::path own_data_folder(const std::string& tag) {
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-" + tag + "-" + std::to_string(::GetCurrentProcessId()) +
                                                     "-" + random_part());
  fs::create_directories(data);
  set_env(L"ProgramData", data);
  return data;
}

// Removes a test's folder when the test ends, however it ends. What stands in the removal's way
// (a read-only attribute) is undone by an object declared after this one, so it goes out of scope
// first.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A pipe name of this test's own, set for the services it starts.
inline std::string own_pipe(const std::string& tag) {
  std::string pipe = "\\\\.\\pipe\\tessaline-e2e-" + tag + "-" + std::to_string(::GetCurrentProcessId());
  set_env(L"TESSALINE_PIPE", pipe);
  return pipe;
}

// The real tunnel service as the service manager would run it.
inline platform::ProcessSpec tunneld_run_spec() {
  platform::ProcessSpec spec;
  spec.program = bin_dir() / "tessaline-tunneld.exe";
  spec.args = {"run"};
  return spec;
}

inline auto start_tunneld(asio::io_context& io) { return platform::start_process(io.get_executor(), tunneld_run_spec()); }

// Where services keep machine-wide files: their ProgramData. Services get the system's
// environment, not ours; on Windows that is the known folder, while Wine 8 gives them its Public
// folder instead. The candidates, in that order.
inline std::vector<fs::path> service_program_data_candidates() {
  std::vector<fs::path> folders;
  wchar_t* known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) folders.emplace_back(known);
  ::CoTaskMemFree(known);
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Public, 0, nullptr, &known)) && known) folders.emplace_back(known);
  ::CoTaskMemFree(known);
  return folders;
}

// The data folder in each of those, as a tunnel service running there would have made it: the
// launcher writes its log only into a folder it finds made so.
inline void make_service_data_folders() {
  for (const auto& folder : service_program_data_candidates()) {
    std::error_code ignored;
    fs::create_directories(folder / "Tessaline", ignored);
  }
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// This process's own user, in SDDL.
inline std::wstring own_user_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"(no token)";
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  std::wstring out = L"(no user)";
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// The entry's owner and access list as the system reports them (GetSecurityInfo), in SDDL. Wine
// keeps no descriptor of its own: it reports one made from the file's Unix mode, with the
// process's user (an administrator there) as owner and no protection flag. So that user reads as
// Administrators and the flag is left out; who is granted what is compared whole.
inline std::wstring access_list(const fs::path& path) {
  HANDLE entry = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return L"(cannot open)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  ::CloseHandle(entry);
  if (got != ERROR_SUCCESS) return L"(unreadable)";
  wchar_t* text = nullptr;
  std::wstring out = L"(unconvertible)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  const std::wstring user = own_user_text();
  for (auto at = out.find(user); at != std::wstring::npos; at = out.find(user)) out.replace(at, user.size(), L"BA");
  if (const auto at = out.find(L"D:P"); at != std::wstring::npos) out.erase(at + 2, 1);
  return out;
}

// SYSTEM and Administrators full control, nobody else; folders pass it on.
inline constexpr std::wstring_view kProtectedFolderList = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::wstring_view kProtectedFileList = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)";

// Polls until the condition holds; false when the patience ran out first.
template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline std::optional<platform::Service> open_service(const std::string& name, platform::AccessMask access) {
  auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) return std::nullopt;
  auto service = manager->open_service(name, access);
  if (!service) return std::nullopt;
  return std::move(*service);
}

inline bool service_exists(const std::string& name) {
  return open_service(name, platform::kServiceQueryStatus).has_value();
}

inline std::optional<platform::ServiceState> service_state(const std::string& name) {
  auto service = open_service(name, platform::kServiceQueryStatus);
  if (!service) return std::nullopt;
  const auto state = service->query_state();
  return state ? std::optional(*state) : std::nullopt;
}

// The tunnel service's pipe, seen from a client.
class Session {
 public:
  explicit Session(asio::io_context& io) : io_(io) {}

  asio::awaitable<bool> open(const std::string& pipe) {
    asio::steady_timer timer(io_);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto connected = co_await platform::connect_pipe(pipe);
      if (connected) {
        stream_.emplace(std::move(*connected));
        co_return true;
      }
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  // Whether the line went out: a server may close the pipe first (a client turned away).
  asio::awaitable<bool> send(std::uint64_t id, protocol::Request request) {
    const std::string line = protocol::format_client_message({id, std::move(request)}) + "\n";
    auto [error, n] = co_await asio::async_write(*stream_, asio::buffer(line),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
  }

  // Reads lines until one contains the text; the line, or empty when the pipe ended first.
  asio::awaitable<std::string> read_until_line_with(std::string_view text) {
    while (true) {
      auto [error, n] = co_await asio::async_read_until(*stream_, buffer_, '\n',
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (error) {
        seen_ += "(read failed: " + error.message() + ")\n";
        co_return std::string();
      }
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
      buffer_.consume(n);
      seen_ += line;
      if (line.find(text) != std::string::npos) co_return line;
    }
  }

  // Every line read, and how reading ended, for a failure's message.
  const std::string& seen() const { return seen_; }

 private:
  asio::io_context& io_;
  std::optional<platform::PipeStream> stream_;
  asio::streambuf buffer_;
  std::string seen_;
};

// Greets the service on the pipe, running io until its answer or the limit: the answer's line,
// empty without one.
inline std::string hello_answer(asio::io_context& io, const std::string& pipe) {
  std::string hello;
  asio::steady_timer limit(io, kPatience);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Session session(io);
    if (co_await session.open(pipe)) {
      co_await session.send(1, protocol::request::Hello{});
      hello = co_await session.read_until_line_with(R"("request_id":1)");
    }
    limit.cancel();
  }, asio::detached);
  io.run();
  return hello;
}

}  // namespace tessaline::e2e
