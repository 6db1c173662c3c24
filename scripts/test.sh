#!/usr/bin/env bash
# Installs, builds and runs every test: C++ (CTest); the C++ unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded fuzz run of the pipe protocol's readers under both; the
# multi-threaded units under ThreadSanitizer, the concurrency tests repeated; the Windows cross build under Wine; and the
# web tests. Ends with a summary of what failed, so that the
# last lines of a long run name the failing stage and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

failed=()
run_stage() {
  local name=$1
  shift
  local started=$SECONDS
  if "$@"; then
    echo "stage $name: passed in $((SECONDS - started)) s"
  else
    echo "stage $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

run_stage ctest ctest --test-dir build --output-on-failure -j "$(nproc)"
run_stage sanitizers scripts/test-sanitizers.sh
run_stage tsan scripts/test-tsan.sh
run_stage windows scripts/test-windows.sh
run_stage web scripts/test-web.sh

if ((${#failed[@]} == 0)); then
  echo "all stages passed"
  exit 0
fi
scripts/failure-summary.sh "${failed[@]}" || true
exit 1
