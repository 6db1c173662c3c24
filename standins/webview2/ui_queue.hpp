#pragma once
// Work the stand-in runtime does later on the UI thread, through that thread's message loop, as
// the real runtime calls its handlers: never inside the call that asked for them.
#include <functional>

namespace tessaline::standins::webview2 {

// Made on the first call, on the calling thread (the host's UI thread).
void post_to_ui(std::function<void()> task);

}  // namespace tessaline::standins::webview2
