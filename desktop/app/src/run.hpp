#pragma once
// The whole start-up of tessaline-vpn.

namespace tessaline::desktop::app {

// Returns only when the storage check failed or the repair was declined (exit code 0); otherwise
// the process ends inside, with the code the application asked for.
void run();

}  // namespace tessaline::desktop::app
