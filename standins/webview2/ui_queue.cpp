/*
 * Runs queued functions later on the thread that made a hidden message-only window. post_to_ui
 * appends a task under the lock and posts one message per task. For each message, the window
 * procedure pops one task and runs it after releasing the lock, so a task may post further tasks
 * without deadlocking.
 */
#include "ui_queue.hpp"

#include <windows.h>

#include <deque>
#include <mutex>

namespace tessaline::standins::webview2 {
namespace {

constexpr UINT kRunTask = WM_APP + 0x2b7;

std::mutex tasks_lock;
std::deque<std::function<void()>> tasks;

LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kRunTask) return ::DefWindowProcW(window, message, wparam, lparam);
  std::function<void()> task;
  {
    std::lock_guard guard(tasks_lock);
    // Returns early when no task is left for this message.
    if (tasks.empty()) return 0;
    task = std::move(tasks.front());
    tasks.pop_front();
  }
  task();
  return 0;
}

HWND queue_window() {
  // Made once, on the thread of the first call; only that thread's message loop runs the tasks.
  static const HWND window = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = queue_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TessalineWebView2StandinQueue";
    ::RegisterClassW(&window_class);
    return ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             window_class.hInstance, nullptr);
  }();
  return window;
}

}  // namespace

void post_to_ui(std::function<void()> task) {
  const HWND window = queue_window();
  {
    std::lock_guard guard(tasks_lock);
    tasks.push_back(std::move(task));
  }
  ::PostMessageW(window, kRunTask, 0, 0);
}

}  // namespace tessaline::standins::webview2
