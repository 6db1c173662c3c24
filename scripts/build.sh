#!/usr/bin/env bash
# Configures and builds the Linux installation in build/ (programs in build/bin): everything, or only
# the targets named (scripts/run.sh builds `tessaline_run`, what it runs). The panel origin compiled
# in is panel-origin.txt, or TESSALINE_PANEL_ORIGIN from the environment for this build; either way
# it is set anew on every configure, so no earlier choice lingers in the cache.
# Debug information is line tables and function names (-g1: a backtrace names file and line), not
# the local variables of full -g, whose tracking through the optimiser took 28-41% of a
# file's compile; the generated code is the same either way.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTESSALINE_PANEL_ORIGIN="${TESSALINE_PANEL_ORIGIN:-}" >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi
