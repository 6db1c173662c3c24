#pragma once
// At start, the tunnel services that an earlier run of the service left registered (it was
// killed while a tunnel was up) are removed by the sweep's ownership rules, each one logged:
// nobody manages them any more.

namespace tessaline::tunneld::sweep {

void remove_leftover_tunnels();

}  // namespace tessaline::tunneld::sweep
