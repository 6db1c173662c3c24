#!/usr/bin/env bash
# Installs, builds and runs every test: C++ (CTest); the C++ unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded fuzz run of the pipe protocol's readers under both; the
# multi-threaded units under ThreadSanitizer, the concurrency tests repeated; the Windows cross build under Wine; and the
# web tests. Ends with a summary of what failed, so that the
# last lines of a long run name the failing stage and tests.
#
# On two cores most of the time is the four C++ builds, while most of the tests wait (on sockets,
# child processes, Wine, the browser). So the builds run one after another in the background at a
# lower priority (nice 10), and each stage's tests run at normal priority as soon as its build is
# done, one stage after another: a build takes the processor time the tests leave. Each build's output
# is shown when its stage starts; each stage reports its result as before, with the time its tests took
# and, apart, its build's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# The build that each stage's tests need, in the order the stages run. The Windows build is the
# shortest and its tests the longest, so it goes first.
build_of() { # build name
  case $1 in
    windows) scripts/test-windows.sh build ;;
    release) scripts/build.sh ;;
    asan) scripts/test-sanitizers.sh build ;;
    tsan) scripts/test-tsan.sh build ;;
  esac
}
# Its own process group (job control on for this one start), so that an interrupted run ends the
# builds with it.
set -m
(
  renice -n 10 -p "$BASHPID" >/dev/null
  for name in windows release asan tsan; do
    started=$SECONDS
    rc=0
    build_of "$name" >"$logs/$name.build.log" 2>&1 </dev/null || rc=$?
    echo "$rc $((SECONDS - started))" >"$logs/$name.build.tmp"
    mv "$logs/$name.build.tmp" "$logs/$name.build.done"
  done
) &
build_lane=$!
set +m
trap 'kill -- "-$build_lane" 2>/dev/null || true' EXIT

# Waits for a build, shows its output and its time; its status is the build's.
await_build() { # build name
  local done="$logs/$1.build.done" rc seconds
  while [[ ! -f $done ]]; do
    if ! kill -0 "$build_lane" 2>/dev/null && [[ ! -f $done ]]; then
      echo "build $1: the build lane ended before it"
      return 1
    fi
    sleep 1
  done
  read -r rc seconds <"$done"
  cat "$logs/$1.build.log"
  if ((rc == 0)); then
    echo "build $1: done in $seconds s (beside other stages' tests)"
  else
    echo "build $1: FAILED after $seconds s"
  fi
  return "$rc"
}

failed=()
run_stage() { # stage name, build name ("" for none), command...
  local name=$1 build=$2
  shift 2
  if [[ -n $build ]] && ! await_build "$build"; then
    echo "stage $name: FAILED (its build failed)"
    failed+=("$name")
    return
  fi
  local started=$SECONDS
  if "$@"; then
    echo "stage $name: passed in $((SECONDS - started)) s"
  else
    echo "stage $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

run_stage web "" scripts/test-web.sh
run_stage windows windows scripts/test-windows.sh run
run_stage ctest release ctest --test-dir build --output-on-failure -j "$(nproc)"
run_stage sanitizers asan scripts/test-sanitizers.sh run
run_stage tsan tsan scripts/test-tsan.sh run
wait "$build_lane" || true

if ((${#failed[@]} == 0)); then
  echo "all stages passed"
  exit 0
fi
scripts/failure-summary.sh "${failed[@]}" || true
exit 1
