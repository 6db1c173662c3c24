/*
 * Runs a body on a new thread with a chosen stack size and name, and blocks until that thread
 * ends. The name and body travel in a heap ThreadStart, and thread_main takes ownership of it only
 * once pthread_create has succeeded.
 */
#include "tessaline/platform/sized_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace tessaline::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<void> run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return fail(std::strerror(error));
  // A rejected stack size, e.g. one below the system minimum, skips creation and is reported
  // below.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  if (error == 0) error = pthread_create(&thread, &attributes, thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  start.release();
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tessaline::platform
