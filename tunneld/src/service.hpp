#pragma once
// The "run" command: log file and subscriber, async runtime, then the pipe server until it fails.

namespace tessaline::tunneld {

int run_service();

}  // namespace tessaline::tunneld
