#!/usr/bin/env bash
# Cross-builds the Windows programs, the platform layer and the portable libraries with their
# tests (MinGW-w64) and runs the tests under Wine. Output goes to files: capturing Wine's output through a pipe can hang on its
# background processes.
# --build-only: configure and build, run nothing (scripts/test.sh builds ahead of the stage).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
[[ ${1:-} == --build-only ]] && build_only=1
build="${WINDOWS_BUILD_DIR:-build-windows}"

# -O2 as the Linux build: CMake's Release default, -O3, compiles a third slower for nothing these programs need.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTESSALINE_PORTABLE_ONLY=OFF >/dev/null
cmake --build "$build"
((build_only)) && exit 0

# A library link inside an installation that leads out of it, for the tests of link resolution
# and of the launcher's library search: a Unix link, which Wine shows as a plain file.
links="$build/tests/fixtures/links"
rm -rf "$links"
mkdir -p "$links/outside" "$links/install/vendor/awg"
cp "$build/bin/vendor/awg/tunnel.dll" "$links/outside/tunnel.dll"
ln -s ../../../outside/tunnel.dll "$links/install/vendor/awg/tunnel.dll"

# A private display for Wine's window driver: the desktop program's windows, tray and shortcut
# windows need one. Its number is the server's own choice, so runs side by side do not meet.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$build/display" 2>"$build/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [[ -s "$build/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$build/display")"

export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# A fresh Wine server for this prefix, kept running between programs.
restart_wineserver() {
  wineserver -k || true
  wineserver -w || true
  wineserver -p
}
wineserver -p || true  # 2 when this prefix's server already runs
wine wineboot --init >"$build/wineboot.log" 2>&1 || true
# A service process starting on a loaded machine can take longer than Wine's default 3 s to
# reach the service manager; the manager reads the limit when it starts, so it is restarted.
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 120000 /f \
  >"$build/reg.log" 2>&1 || true
restart_wineserver
wine wineboot >>"$build/wineboot.log" 2>&1 || true

# A TLS server with the panel tests' certificate, whose authority Wine does not trust: the
# WinHTTP test checks that it is refused.
tls_port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
openssl s_server -quiet -www -accept "127.0.0.1:$tls_port" -cert tests/panel/certs/server.pem \
  -key tests/panel/certs/server.key >"$build/tls-server.log" 2>&1 &
tls_pid=$!
trap 'kill "$tls_pid" "$xvfb_pid" ${panel_pid:-} 2>/dev/null || true' EXIT
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break; sleep 0.1; done
export TESSALINE_TEST_TLS_PORT=$tls_port

# The stand-in panel on the origin the build compiled in, for the desktop program's panel call;
# when its port is taken the test leaves that call out.
panel_origin=$(cat "$build/panel-origin.txt")
if [[ $panel_origin =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  node tests/panel/server.mjs --http-port "${BASH_REMATCH[1]}" --https-port 0 --host 127.0.0.1 \
    >"$build/panel.out" 2>"$build/panel.log" &
  panel_pid=$!
  for _ in $(seq 200); do [[ -s "$build/panel.out" ]] && break; kill -0 "$panel_pid" 2>/dev/null || break; sleep 0.05; done
  if [[ -s "$build/panel.out" ]]; then export TESSALINE_TEST_PANEL_ORIGIN=$panel_origin; fi
fi

# One test program under Wine, with a time limit; its output goes to $log. A program stuck in Wine
# fails after the limit instead of holding the run until CI's own limit.
run_wine_test() { # program, log
  local limit=${WINDOWS_TEST_LIMIT:-300} rc=0
  timeout -k 10 "$limit" wine "$1" --gtest_brief=1 >"$2" 2>&1 </dev/null || rc=$?
  # A program that crashed inside Wine can still exit 0: only a test summary counts as an end.
  if ((rc == 0)) && ! grep -qE '^\[  PASSED  \]' "$2"; then
    echo "windows: $(basename "$1" .exe) ended without its test summary (a crash?)" >>"$2"
    return 1
  fi
  if ((rc == 124 || rc == 137)); then
    echo "windows: $(basename "$1" .exe) did not end within $limit s" >>"$2"
  elif ((rc != 0)); then
    echo "windows: $(basename "$1" .exe) ended with exit code $rc" >>"$2"
  fi
  return $rc
}

# What the test programs make under the prefix's Temp. The prefix is kept between runs and Wine
# hands process ids out again, so a folder a program leaves there meets its next run: each program
# removes its own, and one that leaves any fails.
temp_leftovers() {
  find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 5 -path '*/Temp/tessaline-*' -prune -print 2>/dev/null || true
}
remove_temp_leftovers() { temp_leftovers | while IFS= read -r left; do rm -rf -- "$left"; done; }
# A program that passed but left folders behind; they are named and removed.
left_temp_folders() { # name
  local left
  left=$(temp_leftovers)
  [[ -z $left ]] && return 1
  echo "windows: $1 passed but left under Temp (a later run would meet them):"
  echo "$left" | sed 's/^/  /'
  remove_temp_leftovers
}
# What an earlier run left (one that failed half-way) is not this run's to count.
remove_temp_leftovers

status=0
: >"$build/failed-tests.txt"
for test in "$build"/tests/*_tests.exe; do
  name=$(basename "$test" .exe)
  log="$build/$name.log"
  if run_wine_test "$test" "$log"; then
    if left_temp_folders "$name"; then
      echo "$name" >>"$build/failed-tests.txt"
      status=1
      continue
    fi
    echo "windows: $name passed"
    grep -E '^\[  PASSED  \]' "$log" || true
    continue
  fi
  # A failed test may leave its folders: the second run starts without them.
  remove_temp_leftovers
  # Seen under load: Wine stopped delivering timers to the tunnel service and the test at once
  # while a child's start hung, and nothing moved until the limit. Such a run gets one more try
  # under a fresh Wine server; its first output is kept and shown.
  mv "$log" "$build/$name.first.log"
  restart_wineserver
  if run_wine_test "$test" "$log" && ! left_temp_folders "$name"; then
    echo "windows: $name passed on its second run; the first run's output:"
    cat "$build/$name.first.log"
    grep -E '^\[  PASSED  \]' "$log" || true
  else
    echo "windows: $name FAILED twice; the first run's output:"
    cat "$build/$name.first.log"
    echo "windows: $name, the second run's output:"
    cat "$log"
    echo "$name" >>"$build/failed-tests.txt"
    status=1
  fi
done
wineserver -k || true
exit $status
