#!/usr/bin/env bash
# Prints, for each failed stage named on the command line, its failing tests and the end of their
# output, read back from the stage's own logs.
cd "$(dirname "$0")/.."

# The tail of one test's output from CTest's LastTest.log.
ctest_output_tail() {
  local log=$1 test=$2
  awk -v name="$test" '
    /^[0-9]+\/[0-9]+ Test: / { line = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", line); if (line == name) { grab = 1; next } }
    grab && /^<end of output>/ { exit }
    grab { print }
  ' "$log" | tail -n 40
}

ctest_failures() {
  local dir=$1
  local failed_list="$dir/Testing/Temporary/LastTestsFailed.log"
  local last_log="$dir/Testing/Temporary/LastTest.log"
  [[ -f $failed_list ]] || { echo "  (no list of failed tests in $dir)"; return; }
  while IFS=: read -r _ test; do
    echo "  failed: $test"
    [[ -f $last_log ]] && ctest_output_tail "$last_log" "$test" | sed 's/^/    | /'
  done <"$failed_list"
}

echo "==== summary of failures ===="
for stage in "$@"; do
  echo "stage $stage failed"
  case $stage in
    ctest) ctest_failures build ;;
    sanitizers)
      ctest_failures build-asan
      [[ -f build-asan/fuzz/fuzz.log ]] && tail -n 30 build-asan/fuzz/fuzz.log | sed 's/^/  fuzz | /'
      ;;
    tsan) ctest_failures build-tsan ;;
    windows)
      while read -r name; do
        echo "  failed: $name"
        log=build-windows/$name.log
        grep -E '^\[  FAILED  \]|Failure$' "$log" | head -n 20 | sed 's/^/    | /'
        tail -n 25 "$log" | sed 's/^/    | /'
      done <build-windows/failed-tests.txt
      ;;
  esac
done
