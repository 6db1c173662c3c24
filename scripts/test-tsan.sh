#!/usr/bin/env bash
# The multi-threaded units built with ThreadSanitizer (in build-tsan) and run: the tunnel service's
# core tests (engine, life-cycle queue, sessions, broadcast, kill-switch owner), the platform layer's
# tests (the process runner, the pipe) and the desktop program's tunnel-service client; then the
# concurrency tests again, repeated in several processes at once, since a race that shows once in
# many runs is still a crash. Only these test programs are built (CTest label "tsan"). -O1 keeps
# the instrumented tests fast enough for their time limits on a loaded machine.
# --build-only: configure and build, run nothing (scripts/test.sh builds ahead of the stage).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
[[ ${1:-} == --build-only ]] && build_only=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DCMAKE_CXX_FLAGS_TSAN="-O1 -g1" \
  -DCMAKE_C_FLAGS_TSAN="-O1 -g1" -DTESSALINE_TSAN=ON -DTESSALINE_PORTABLE_ONLY=OFF >/dev/null
cmake --build build-tsan --target tunneld_core_tests platform_tests tunneld_client_tests
((build_only)) && exit 0
# A report fails the test that met it; second_deadlock_stack names both lock orders.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=66:second_deadlock_stack=1"
# Left out: tests with a wall-clock bound (40 threads; the quit's 3 s for a restart, a connection and
# a shutdown) that ThreadSanitizer's slowdown beside the repeated runs can overrun; they run in the
# other stages.
ctest --test-dir build-tsan -L tsan \
  -E '^(TunneldClientTest\.RequestsGivenUpWhileDisconnectedAreNeverWritten|TunneldStartTest\.QuitRemovesWhatADownServiceLeftBehind)$' \
  --output-on-failure -j "$(nproc)"
