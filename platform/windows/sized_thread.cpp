/*
 * Runs a function to completion on a new thread whose stack reservation is the requested size, and
 * blocks the caller until the thread ends. The start record goes to the thread as a raw pointer.
 * thread_main takes ownership of it and deletes it after the body returns, while the caller gives
 * up its own ownership only once the thread exists.
 */
#include "tessaline/platform/sized_thread.hpp"

#include <process.h>
#include <windows.h>

#include <memory>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

// The name is kept for the thread's start only: MinGW's headers lack SetThreadDescription.
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

unsigned __stdcall thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->body();
  return 0;
}

}  // namespace

Result<void> run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  const auto thread = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, start.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // The thread was not created, so start still owns the record and frees it here.
  if (thread == 0) return fail(last_os_error_text());
  start.release();
  const HANDLE handle = reinterpret_cast<HANDLE>(thread);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
  return {};
}

}  // namespace tessaline::platform
