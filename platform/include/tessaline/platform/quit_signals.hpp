#pragma once
// The system's requests to end the program (SIGTERM and SIGINT here), delivered on the UI thread.

#include <functional>

namespace tessaline::platform {

// On the UI thread, once the toolkit is up; `handler` runs on the UI thread for each request.
void on_quit_request(std::function<void()> handler);

}  // namespace tessaline::platform
