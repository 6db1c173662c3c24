/*
 * Lets the caller leave a hop early and lets the stack drop the body, each under the shared mutex.
 */
#include "http_hop_shared.hpp"

namespace tessaline::platform::win {
namespace {

void CALLBACK close_handle(PTP_CALLBACK_INSTANCE, void* handle) { ::WinHttpCloseHandle(handle); }

}  // namespace

void HopShared::abandon() {
  HINTERNET to_close = nullptr;
  {
    std::lock_guard lock(mutex);
    abandoned = true;
    body.wipe();
    // Only a call under way is cut, and only once: closed stops a second close, and 1 ms limits
    // make a blocked receive end soon.
    if (in_call && !closed) {
      closed = true;
      to_close = request;
      ::WinHttpSetTimeouts(to_close, 1, 1, 1, 1);
      DWORD least = 1;
      ::WinHttpSetOption(to_close, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &least, sizeof least);
    }
    changed.notify_all();
  }
  // The close runs after the lock is released, so a close that waits for the cancelled call never
  // holds the mutex; if no pool thread takes it, it runs here.
  if (to_close != nullptr && !::TrySubmitThreadpoolCallback(&close_handle, to_close, nullptr)) {
    ::WinHttpCloseHandle(to_close);
  }
}

void HopShared::wipe_body() {
  std::lock_guard lock(mutex);
  body.wipe();
}

}  // namespace tessaline::platform::win
