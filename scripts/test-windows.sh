#!/usr/bin/env bash
# Cross-builds the portable libraries and their tests for Windows (MinGW-w64) and runs the tests
# under Wine. Output goes to files: capturing Wine's output through a pipe can hang on its
# background processes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${WINDOWS_BUILD_DIR:-build-windows}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTESSALINE_PORTABLE_ONLY=ON >/dev/null
cmake --build "$build"

export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init >"$build/wineboot.log" 2>&1 || true

status=0
for test in "$build"/tests/*.exe; do
  name=$(basename "$test" .exe)
  log="$build/$name.log"
  if wine "$test" --gtest_brief=1 >"$log" 2>&1 </dev/null; then
    echo "windows: $name passed"
    grep -E '^\[  PASSED  \]' "$log" || true
  else
    echo "windows: $name FAILED; its output:"
    cat "$log"
    status=1
  fi
done
wineserver -k || true
exit $status
