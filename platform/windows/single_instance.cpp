// One desktop program per user session: a named mutex in the session's own namespace marks the
// owner, and a message-only window of the owner takes the later starts' "come forward" message.
#include "tessaline/platform/single_instance.hpp"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kWindowClass = L"TessalineSingleInstance";
constexpr LRESULT kAcknowledged = 0x7E55;
// How long a later start looks for the owner's window and waits for its answer.
constexpr auto kOwnerWait = 3s;

UINT activation_message() {
  static const UINT message = ::RegisterWindowMessageW(L"TessalineSingleInstanceActivate");
  return message;
}

// The SID of the user this process runs as, in its text form; empty when it cannot be read.
std::string user_sid_text() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::string out = win::from_wide(text);
  ::LocalFree(text);
  return out;
}

// A session with a desktop the user sees; services and other background sessions have none.
bool has_visible_window_station() {
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  return station && ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

class Owner final : public SingleInstance {
 public:
  Owner(win::OwnedHandle mutex, std::wstring title) : mutex_(std::move(mutex)), title_(std::move(title)) {}

  ~Owner() override {
    if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    // The name frees with the mutex's last handle, after the window is gone.
  }

  // Creates the window on its own thread; the claim stands once the window can be found.
  Result<void> start() {
    std::promise<Result<HWND>> created;
    auto window = created.get_future();
    thread_ = std::thread([this, created = std::move(created)]() mutable { serve(created); });
    auto outcome = window.get();
    if (!outcome) {
      thread_.join();
      return std::unexpected(outcome.error());
    }
    window_ = *outcome;
    return {};
  }

  void on_activation(std::function<void()> handler) override {
    int missed;
    {
      std::lock_guard lock(mutex_of_handler_);
      handler_ = std::move(handler);
      missed = std::exchange(missed_, 0);
    }
    if (missed > 0 && handler_) handler_();
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Owner*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == activation_message()) {
      self->activate();
      return kAcknowledged;
    }
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void serve(std::promise<Result<HWND>>& created) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      created.set_value(fail(last_os_error_text()));
      return;
    }
    HWND window = ::CreateWindowExW(0, kWindowClass, title_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window) {
      created.set_value(fail(last_os_error_text()));
      return;
    }
    // A start at a lower integrity level may still ask us to come forward; it can do nothing else.
    ::ChangeWindowMessageFilterEx(window, activation_message(), MSGFLT_ALLOW, nullptr);
    created.set_value(window);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  void activate() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_of_handler_);
      if (!handler_) {
        ++missed_;
        return;
      }
      handler = handler_;
    }
    handler();
  }

  win::OwnedHandle mutex_;
  std::wstring title_;
  HWND window_ = nullptr;
  std::mutex mutex_of_handler_;
  std::function<void()> handler_;
  int missed_ = 0;
  std::thread thread_;
};

// Asks the owner to come forward; true once it confirmed (after its handler ran).
bool ask_owner(const std::wstring& title) {
  const auto until = std::chrono::steady_clock::now() + kOwnerWait;
  HWND window = nullptr;
  // The owner makes its window right after the mutex.
  while (!(window = ::FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, title.c_str()))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  DWORD owner_process = 0;
  ::GetWindowThreadProcessId(window, &owner_process);
  // We are the start the user just made: let the owner take the foreground in our stead.
  ::AllowSetForegroundWindow(owner_process);
  DWORD_PTR answer = 0;
  const auto wait_ms = static_cast<UINT>(std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerWait).count());
  return ::SendMessageTimeoutW(window, activation_message(), 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, wait_ms, &answer) &&
         answer == static_cast<DWORD_PTR>(kAcknowledged);
}

}  // namespace

std::string session_instance_name(const std::string& program) {
  if (!has_visible_window_station()) return {};
  const std::string sid = user_sid_text();
  if (sid.empty()) return {};
  return program + "." + sid;
}

Result<InstanceClaim> claim_single_instance(const std::string& name) {
  // "Local\": the session's own namespace, so another signed-in session has its own owner.
  const std::wstring mutex_name = L"Local\\" + win::to_wide(name);
  const std::wstring title = win::to_wide(name);
  // Two rounds: an owner that ends while we look for its window leaves the name free again
  // once our own handle on its mutex is closed.
  for (int round = 0; round < 2; ++round) {
    win::OwnedHandle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    if (!mutex.valid()) return fail(last_os_error_text());
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      auto owner = std::make_unique<Owner>(std::move(mutex), title);
      if (auto started = owner->start(); !started) return std::unexpected(started.error());
      return InstanceClaim(std::unique_ptr<SingleInstance>(std::move(owner)));
    }
    if (ask_owner(title)) return InstanceClaim(AnotherInstanceRuns{});
  }
  return fail("another start holds the session but does not answer");
}

}  // namespace tessaline::platform
