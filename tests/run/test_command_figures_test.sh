#!/usr/bin/env bash
# The test command's figures, on a copy of scripts/test.sh whose installs, builds and stages are
# stand-ins: a stage's CPU time is its own, even when the background build ends while the stage
# waits for it (the build is the command's child, and its whole CPU time is counted when it is
# reaped); the builds' CPU is told with each tree; a failed stage is named at the end.
set -euo pipefail
repo=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap "cat $work/out; rm -rf $work" EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/out ]] && sed 's/^/  | /' "$work/out" >&2
  exit 1
}

mkdir -p "$work/repo/scripts" "$work/bin"
cp "$repo/scripts/test.sh" "$work/repo/scripts/"
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1" && chmod +x "$1"; }
# A fixed amount of work, so that its CPU time does not depend on how busy the machine is.
burn='head -c 400M /dev/zero | sha256sum >/dev/null'
stub "$work/repo/scripts/install-deps.sh" 'exit 0'
stub "$work/repo/scripts/build.sh" 'exit 0'
stub "$work/repo/scripts/test-windows.sh" 'exit 0'
stub "$work/repo/scripts/test-sanitizers.sh" 'exit 0'
# The last tree's build works while its stage waits for it (the stage before it has begun), then
# the stage fails.
stub "$work/repo/scripts/test-web.sh" 'touch "$(dirname "$0")/../web-began"'
stub "$work/repo/scripts/test-tsan.sh" "cd \"\$(dirname \"\$0\")/..\"
if [[ \${1:-} == --build-only ]]; then
  until [[ -e web-began ]]; do sleep 0.1; done
  sleep 1
  $burn
  exit 0
fi
sleep 1
exit 3"
stub "$work/repo/scripts/failure-summary.sh" 'echo "summary of: $*"'
stub "$work/bin/ctest" 'exit 0'

status=0
(cd "$work/repo" && PATH="$work/bin:$PATH" timeout 100 bash scripts/test.sh) >"$work/out" 2>&1 || status=$?
((status == 1)) || fail "the command ended with $status, not 1 for a failed stage"

built=$(sed -n 's/^build of tsan: done in [0-9]* s (CPU \([0-9]*\) s).*/\1/p' "$work/out")
[[ -n $built ]] || fail "no CPU time told for the ThreadSanitizer tree's build"
((built >= 1)) || fail "the build's work took $built s of CPU: too little to tell apart"
stage=$(sed -n 's/^stage tsan: FAILED after [0-9]* s (CPU \([0-9]*\) s)$/\1/p' "$work/out")
[[ -n $stage ]] || fail "no failed ThreadSanitizer stage with its CPU time"
((stage < built)) || fail "the ThreadSanitizer stage is said to take $stage s of CPU, the build's $built s with it"
grep -qx "summary of: tsan" "$work/out" || fail "the failed stage is not named at the end"
echo "test command figures: ok (build $built s of CPU, the stage that saw it end $stage s)"
