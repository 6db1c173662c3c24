#!/usr/bin/env bash
# Installs, builds and runs every test: C++ (CTest); the C++ unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded fuzz run of the pipe protocol's readers under both; the
# multi-threaded units under ThreadSanitizer, the concurrency tests repeated; the Windows cross build under Wine; and the
# web tests. Ends with a summary of what failed, so that the
# last lines of a long run name the failing stage and tests.
#
# The four C++ trees are built one after another in the background while each stage runs as soon as
# its tree is there: the tests mostly wait on timers, sockets and child processes, so the compilers
# take the cores the tests leave instead of running after them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

trees=build-trees
rm -rf "$trees"
mkdir -p "$trees"
build_tree() {
  case $1 in
    release) scripts/build.sh ;;
    windows) scripts/test-windows.sh --build-only ;;
    sanitizers) scripts/test-sanitizers.sh --build-only ;;
    tsan) scripts/test-tsan.sh --build-only ;;
  esac
}
build_trees() {
  local name started status
  for name in "$@"; do
    started=$SECONDS
    status=0
    TIMEFORMAT='%U %S'
    { time build_tree "$name" >"$trees/$name.log" 2>&1 || status=$?; } 2>"$trees/$name.cpu"
    echo "$status $((SECONDS - started)) $(awk '{printf "%.0f", $1 + $2}' "$trees/$name.cpu")" >"$trees/$name.done"
  done
}
# Its own session, so that it can be ended as a whole when the run ends early (a Ctrl+C reaches
# only the stage in the foreground). Where the kernel groups the scheduling by session (autogroup),
# the builds and the tests share the cores half and half when both want them, whatever else the
# machine runs; elsewhere nice puts the tests first.
setsid nice -n 19 bash -c "$(declare -f build_tree build_trees); trees=$trees; build_trees release windows sanitizers tsan" </dev/null &
builder=$!
trap 'kill -TERM -- -"$builder" 2>/dev/null || true' EXIT

# Waits for a tree, shows its build's output, then runs the stage's command if the tree was built.
after_tree() {
  local name=$1 status secs cpu
  shift
  while [[ ! -e $trees/$name.done ]]; do
    if ! kill -0 "$builder" 2>/dev/null; then
      echo "build of $name: the background build ended before it"
      return 1
    fi
    sleep 2
  done
  cat "$trees/$name.log"
  read -r status secs cpu <"$trees/$name.done"
  if ((status != 0)); then
    echo "build of $name: FAILED after $secs s"
    return 1
  fi
  echo "build of $name: done in $secs s (CPU $cpu s), in the background"
  "$@"
}

failed=()
# Each stage's time and the CPU time of what it ran (its build's is in its first lines).
run_stage() {
  local name=$1 started=$SECONDS status=0 cpu
  shift
  cpu=$(mktemp)
  # Timed in a subshell: the background build is this shell's child, and when it ends during a
  # stage, its whole CPU time would count as the stage's.
  (
    TIMEFORMAT='%U %S'
    time "$@" 2>&3
  ) 3>&2 2>"$cpu" || status=$?
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$cpu" && rm -f "$cpu")
  if ((status == 0)); then
    echo "stage $name: passed in $((SECONDS - started)) s (CPU $cpu s)"
  else
    echo "stage $name: FAILED after $((SECONDS - started)) s (CPU $cpu s)"
    failed+=("$name")
  fi
}

# The web tests come late: their browsers, each in a session of its own, would take most of two
# cores from the first builds, which every C++ stage waits for.
run_stage ctest after_tree release ctest --test-dir build --output-on-failure -j "$(nproc)"
run_stage windows after_tree windows scripts/test-windows.sh
run_stage sanitizers after_tree sanitizers scripts/test-sanitizers.sh
run_stage web scripts/test-web.sh
run_stage tsan after_tree tsan scripts/test-tsan.sh
wait "$builder" || true

if ((${#failed[@]} == 0)); then
  echo "all stages passed"
  exit 0
fi
scripts/failure-summary.sh "${failed[@]}" || true
exit 1
