#!/usr/bin/env bash
# Cross-builds the Windows programs, the platform layer and the portable libraries with their
# tests (MinGW-w64) and runs the tests under Wine. Output goes to files: capturing Wine's output through a pipe can hang on its
# background processes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${WINDOWS_BUILD_DIR:-build-windows}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTESSALINE_PORTABLE_ONLY=OFF >/dev/null
cmake --build "$build"

export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p || true  # 2 when this prefix's server already runs
wine wineboot --init >"$build/wineboot.log" 2>&1 || true
# A service process starting on a loaded machine can take longer than Wine's default 3 s to
# reach the service manager; the manager reads the limit when it starts, so it is restarted.
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 120000 /f \
  >"$build/reg.log" 2>&1 || true
wineserver -k || true
wineserver -w || true
wineserver -p
wine wineboot >>"$build/wineboot.log" 2>&1 || true

# A TLS server with the panel tests' certificate, whose authority Wine does not trust: the
# WinHTTP test checks that it is refused.
tls_port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
openssl s_server -quiet -www -accept "127.0.0.1:$tls_port" -cert tests/panel/certs/server.pem \
  -key tests/panel/certs/server.key >"$build/tls-server.log" 2>&1 &
tls_pid=$!
trap 'kill "$tls_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break; sleep 0.1; done
export TESSALINE_TEST_TLS_PORT=$tls_port

status=0
: >"$build/failed-tests.txt"
for test in "$build"/tests/*_tests.exe; do
  name=$(basename "$test" .exe)
  log="$build/$name.log"
  if wine "$test" --gtest_brief=1 >"$log" 2>&1 </dev/null; then
    echo "windows: $name passed"
    grep -E '^\[  PASSED  \]' "$log" || true
  else
    echo "windows: $name FAILED; its output:"
    cat "$log"
    echo "$name" >>"$build/failed-tests.txt"
    status=1
  fi
done
wineserver -k || true
exit $status
