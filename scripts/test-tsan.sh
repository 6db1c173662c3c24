#!/usr/bin/env bash
# The tunnel service's core unit tests (engine, life-cycle queue, sessions, broadcast) built with
# ThreadSanitizer (in build-tsan) and run. Only that one test program is built: its code runs on
# several threads at once, and the build stays within a few minutes on two cores. -O1 keeps the
# instrumented tests fast enough for their time limits on a loaded machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DCMAKE_CXX_FLAGS_TSAN="-O1 -g1" \
  -DCMAKE_C_FLAGS_TSAN="-O1 -g1" -DTESSALINE_TSAN=ON -DTESSALINE_PORTABLE_ONLY=ON >/dev/null
cmake --build build-tsan --target tunneld_core_tests
# A report fails the test that met it; second_deadlock_stack names both lock orders.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=66:second_deadlock_stack=1"
ctest --test-dir build-tsan/tunneld --output-on-failure -j "$(nproc)"
