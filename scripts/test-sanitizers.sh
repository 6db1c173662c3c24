#!/usr/bin/env bash
# The C++ unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan)
# and run; then the pipe protocol's fuzz target for a bounded time (FUZZ_SECONDS, default 60),
# when clang's libFuzzer runtime is installed. The window tests (label "gui") are left out: they
# need the whole desktop program under a sanitizer and an X session, which would take most of
# CI's time on two cores; their code's non-window parts are covered by the unit tests.
# The tests are compiled at -Og: that cuts the build, the longest part of this stage on two cores,
# by about 40% against -O2 and by another 11-14% against -O0; the tests mostly wait on sockets
# and child processes.
# --build-only: configure and build, run nothing (scripts/test.sh builds ahead of the stage).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
[[ ${1:-} == --build-only ]] && build_only=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-Og -g1" \
  -DCMAKE_C_FLAGS_SANITIZE="-Og -g1" -DTESSALINE_SANITIZE=ON >/dev/null
cmake --build build-asan --target tessaline_unit_tests

if grep -q "pipe_protocol_fuzz" build-asan/build.ninja; then cmake --build build-asan --target pipe_protocol_fuzz; fi
((build_only)) && exit 0

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The leak check stops the process's threads with ptrace; where the machine forbids that (a
# container without the right, yama's ptrace_scope 3) it fails every program at exit, whatever
# the code does. It is then left out, said so, and the rest of the checks still run.
leaks=1
probe=$(build-asan/tests/common_tests --gtest_list_tests 2>&1 >/dev/null || true)
if grep -q "LeakSanitizer has encountered a fatal error" <<<"$probe"; then
  echo "sanitizers: this machine does not let LeakSanitizer stop threads; leak checks are off"
  export ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
  leaks=0
fi
status=0
ctest --test-dir build-asan -L unit -E '_NOT_BUILT$' --output-on-failure -j "$(nproc)" || status=1

if [[ -x build-asan/fuzz/pipe_protocol_fuzz ]]; then
  corpus=build-asan/fuzz/corpus
  mkdir -p "$corpus"
  # Guided by the comparisons it sees (value profile): GCC builds the target, see common/CMakeLists.txt.
  build-asan/fuzz/pipe_protocol_fuzz -use_value_profile=1 -detect_leaks=$leaks -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 \
    -print_final_stats=1 \
    "$corpus" common/fuzz/corpus 2>&1 | tee build-asan/fuzz/fuzz.log || status=1
else
  echo "fuzz: libFuzzer runtime (libclang-rt-14-dev) not found; the fuzz run is skipped"
fi
exit $status
