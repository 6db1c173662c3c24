#!/usr/bin/env bash
# Installs, builds and runs every test: C++ (CTest); the C++ unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded fuzz run of the pipe protocol's readers under both; the
# Windows cross build under Wine; and the web tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1

scripts/test-sanitizers.sh || status=1
for extra in scripts/test-windows.sh scripts/test-web.sh; do
  if [[ -x "$extra" ]]; then
    "$extra" || status=1
  fi
done
exit $status
