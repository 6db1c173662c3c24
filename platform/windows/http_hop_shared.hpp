#pragma once
// What the caller of an HTTP hop and the hop's own thread share, and how the caller leaves it.

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "tessaline/platform/http_hop.hpp"

namespace tessaline::platform::win {

// A request body, wiped as soon as the stack is done with it and at the latest when dropped.
// Never moved nor copied: a moved string may leave its bytes behind.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(); }
  // Only the bytes: the stack may still hold the buffer of a call it was not able to cancel.
  void wipe() {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size());
  }
};

// The thread reports one step at a time and, for the head and each piece of the body, waits for
// the caller's answer.
struct HopShared {
  enum class Step { None, Head, Piece, End };

  std::mutex mutex;
  std::condition_variable changed;
  Step step = Step::None;
  HttpHead head;
  std::string piece;
  std::optional<HttpHopFailure> end;  // with Step::End: nothing = the reply was read as wanted
  bool answered = false;
  bool go_on = false;
  bool sent = false;  // the request is out: the connect limit no longer holds
  // Set by the caller when it leaves early; the thread stops at its next step.
  bool abandoned = false;
  HINTERNET request = nullptr;
  bool in_call = false;
  bool closed = false;
  WipedText body;  // may hold a password

  // The caller leaves: the body is wiped at once, whatever the thread is doing, and a call in
  // progress is cancelled by closing the handle, once its socket limits are cut. The close runs
  // on the thread pool: it may wait for the call it cancels (Wine's does), and neither the caller
  // nor a thread that sets a stop may wait with it.
  void abandon();
  // The stack is done with the body.
  void wipe_body();
};

}  // namespace tessaline::platform::win
