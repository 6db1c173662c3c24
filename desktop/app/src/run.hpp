#pragma once
// The whole start-up of tessaline-vpn.

namespace tessaline::desktop::app {

// Returns the exit code: the application's, or 0 when another start owns the session, the
// storage check failed or its repair was declined. Unrecoverable start-up failures end the
// process inside.
int run();

}  // namespace tessaline::desktop::app
