#!/usr/bin/env bash
# The main command's first run as a newcomer sees it in a terminal: on a copy of the working tree
# without a build folder or web packages, scripts/run.sh in a terminal of its own (script(1)) must
# show its progress on one line rewritten at least every 10 s from "run: installing and building"
# until the window is up: the install's stage, then the build's step count ("building 187/398"),
# the step count growing; the log keeps the details (the build's steps). Ctrl+C, typed in that
# terminal, then stops the run: status 0, and every line the terminal shows is the command's own.
# The longest silence and the stages seen are printed.
#
#   tests/run/run_progress.sh [port]        (default 47872)
#
# A check to run by hand, beside tests/run/run_twice.sh (it installs and builds like the command
# itself, JOBS build jobs at once, default 3; IN_PLACE=1 runs it in the working tree itself):
# script(1) and Xvfb are needed; exit 77 (skipped) otherwise.
set -euo pipefail

repo=$(realpath "$(dirname "$0")/../..")
port=${1:-47872}
limit=10
command -v script >/dev/null || { echo "no script(1): skipped"; exit 77; }
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

work=$(mktemp -d /tmp/tessaline-run-progress.XXXXXX)
session=""
cleanup() {
  if [[ -n "$session" ]]; then kill -TERM -- "-$session" 2>/dev/null || true; fi
  exec 7>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The working tree as it is, edits included, without what a build or an install makes. IN_PLACE=1:
# the working tree itself, whose build folder then serves later runs (a first run when it is new).
if [[ "${IN_PLACE:-}" == 1 ]]; then
  tree=$repo
else
  tree="$work/tree"
  mkdir -p "$tree"
  (cd "$repo" && git ls-files -co --exclude-standard -z | tar -c --null --no-recursion -T - -f -) | tar -x -C "$tree"
  [[ ! -e "$tree/build" && ! -e "$tree/web/node_modules" ]] || fail "the copy has a build or web packages"
fi

# The terminal: what the command writes goes to its log with the time of each write; what is written
# to the fifo is typed in it.
mkfifo "$work/keys"
exec 7<>"$work/keys"
# A command started in the background of a script, subshell or not, ignores Ctrl+C and Ctrl+\ from
# its start, and a script cannot take back a signal ignored on entry: env gives the terminal's
# session the default handling, as a shell in a terminal would.
(exec setsid env --default-signal=INT,QUIT script --quiet --return --flush --log-out "$work/terminal" --log-timing "$work/timing" \
  --command "cd '$tree' && exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME='$work/data' \
             CMAKE_BUILD_PARALLEL_LEVEL='${JOBS:-3}' scripts/run.sh --port $port" <&7 >/dev/null 2>&1) &
session=$!
deadline=$((SECONDS + 3600))
until grep -aq "run: to stop" "$work/terminal" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "no window after an hour: $(tail -c 2000 "$work/terminal")"
  kill -0 "$session" 2>/dev/null || fail "the command ended: $(cat "$work/terminal")"
  sleep 1
done
sleep 2
printf '\003' >&7
# The run's clean-up ends within about 12 s: a minute without an end is a Ctrl+C that was lost.
for _ in $(seq 600); do kill -0 "$session" 2>/dev/null || break; sleep 0.1; done
kill -0 "$session" 2>/dev/null && fail "Ctrl+C in the terminal did not stop the command within 60 s: $(tail -c 2000 "$work/terminal")"
status=0
wait "$session" || status=$?
session=""
((status == 0)) || fail "Ctrl+C in the terminal ended the command with status $status: $(cat "$work/terminal")"

# Each write with the time it came, from script's timing (seconds since the write before, bytes).
node - "$work/terminal" "$work/timing" "$limit" <<'EOF'
const fs = require("node:fs");
const [log, timing, limit] = process.argv.slice(2);
const bytes = fs.readFileSync(log);
// The log opens with script's own header line, which the timing does not count.
let at = bytes.indexOf(10) + 1;
let time = 0;
const writes = [];
for (const line of fs.readFileSync(timing, "utf8").trim().split("\n")) {
  const [delay, length] = line.split(" ").map(Number);
  time += delay;
  writes.push({ time, text: bytes.subarray(at, at + length).toString("utf8") });
  at += length;
}
const text = writes.map((w) => w.text).join("");
const find = (needle) => {
  let seen = "";
  for (const w of writes) {
    seen += w.text;
    if (seen.includes(needle)) return w.time;
  }
  return undefined;
};
const fail = (why) => {
  console.error(`FAIL: ${why}\n--- the terminal:\n${text}`);
  process.exit(1);
};
const from = find("run: installing and building");
const to = find("run: to stop");
if (from === undefined || to === undefined) fail("no \"installing and building\" or no \"to stop\" line");
// The longest time the terminal stayed as it was while installing and building.
let longest = 0;
let last = from;
for (const w of writes) {
  if (w.time <= from || w.time > to) continue;
  longest = Math.max(longest, w.time - last);
  last = w.time;
}
longest = Math.max(longest, to - last);
// The progress line's states, each rewrite of the line after a carriage return.
const states = text.split(/\r\x1b\[K/).map((s) => s.split("\n")[0]).filter((s) => s.startsWith("run: "));
const steps = states.map((s) => /^run: building (\d+)\/(\d+) \(/.exec(s)).filter(Boolean).map((m) => [+m[1], +m[2]]);
const installing = states.filter((s) => /^run: (checking what is installed|installing)/.test(s));
console.log(`progress: ${states.length} rewrites of the line in ${(to - from).toFixed(0)} s, the longest silence ${longest.toFixed(1)} s`);
console.log(`progress: install stages ${[...new Set(installing.map((s) => s.replace(/ \(.*\)$/, "")))].join(" | ")}`);
if (steps.length) console.log(`progress: build steps ${steps[0].join("/")} to ${steps[steps.length - 1].join("/")}`);
if (longest > Number(limit)) fail(`the terminal stayed as it was for ${longest.toFixed(1)} s, over ${limit} s`);
if (!installing.length) fail("no install stage was shown");
if (steps.length < 2 || steps[steps.length - 1][0] <= steps[0][0]) fail("no growing build step count was shown");
// Once the line is cleared, what stays on the screen is the command's own lines.
// The terminal's own echo of the Ctrl+C typed ("^C") is not the command's.
const screen = text
  .replaceAll("^C", "")
  .split("\n")
  .map((l) => l.replace(/\r$/, "").split("\r").pop().replace(/^\x1b\[K/, ""));
const foreign = screen.filter((l) => l && !l.startsWith("run: "));
if (foreign.length) fail(`the terminal shows more than the command's lines: ${JSON.stringify(foreign)}`);
EOF
grep -qE '^\[[0-9]+/[0-9]+\] ' "$work/data/tessaline-demo/run.log" || fail "the log does not keep the build's steps"
echo "run progress: ok"
