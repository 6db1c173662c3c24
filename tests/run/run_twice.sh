#!/usr/bin/env bash
# The main command as a user runs it, on a real tunnel: scripts/run.sh twice in a row on a private
# Xvfb display, with the demo's folder in a private data folder. Each run must reach the home
# screen on the same account (the second resumes it, nothing new is set up), connect to a region
# on a real tunnel within 1.5 s of the click (printed), and end within 3 s of its window closing
# with nothing left behind: namespaces, links, processes, wireguard-go sockets. A second run
# beside a running one is refused and leaves its log alone (the one before is kept as run.log.1);
# the resolver file holds only the running tunnel's name servers; a third run with --fresh is on
# a new account. A fourth run without a display (and without a session bus) is stopped by Ctrl+C
# in its terminal: status 0, no failure line, and nothing left behind, its display, session bus and
# accessibility daemons included. Then a taken port must end the command at once, before any install or build. Screenshots are kept in
# build/tests/run-twice/.
#
#   tests/run/run_twice.sh [port]        (default 47871; the build is made for that port)
#
# CONNECT_LIMIT (seconds, default 1.5) bounds the first connect and QUIT_LIMIT (default 3) the quit;
# on a machine under heavy load every step is slower, and the check that the first connect is no
# slower than a later one still holds.
#
# A check to run by hand (it installs and builds like the command itself): root, /dev/net/tun,
# network namespaces and Xvfb are needed; exit 77 (skipped) with the reason otherwise.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

repo=$(realpath "$(dirname "$0")/../..")
build="$repo/build"
shots="$build/tests/run-twice"
port=${1:-47871}
origin="http://127.0.0.1:$port"
limit=${CONNECT_LIMIT:-1.5} quit_limit=${QUIT_LIMIT:-3}
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
if ! why=$("$repo/tests/live/live_net.sh" check); then echo "real tunnels cannot run here: $why: skipped"; exit 77; fi

work=$(mktemp -d /tmp/tessaline-run-twice.XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
run=""
fail() {
  echo "FAIL: $*" >&2
  if [[ -n "$run" ]]; then
    echo "--- the command's terminal" >&2
    cat "$work/run$run.out" >&2
    echo "--- the end of its log" >&2
    tail -n 30 "$work/data/tessaline-demo/run.log" >&2 || true
  fi
  exit 1
}

# shellcheck source=tests/window_road.sh
source "$repo/tests/window_road.sh"
export XDG_DATA_HOME="$work/data"
rm -rf "$shots"
start_display

now() { date +%s.%N; }
since() { awk -v from="$1" -v to="$(now)" 'BEGIN { printf "%.3f", to - from }'; } # seconds since now() gave $1
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
accounts() { # the automatic accounts' ids
  node -e 'fetch(process.argv[1]).then((r) => r.json()).then((j) => console.log(j.accounts.filter((a) => a.kind === "automatic").map((a) => a.user.id).join(",")))' \
    "$origin/__control/accounts"
}
tunnel_handshake() { wg show "$tunnel_if" latest-handshakes 2>/dev/null | awk '{print $2}'; }

# What a run must leave behind: nothing of its network, peers or programs.
leftovers() {
  ip netns list | grep -E -- "-$suffix( |$)" || true
  ip -o link show | grep -E -- "(tv|tc|tp)$suffix" || true
  compgen -G "/var/run/wireguard/*$suffix*" || true
  local p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/cwd" 2>/dev/null)" == "$repo" ]] || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -E 'tessaline|panel|wireguard' || true
  done
  pgrep -af -- "tp$suffix|$work" || true
}

one_run() { # run number [--fresh]
  run=$1
  local fresh=${2:-} out="$work/run$run.out" started
  (cd "$repo" && exec scripts/run.sh --port "$port" $fresh) >"$out" 2>&1 &
  local command=$!
  pids+=("$command")
  # The first run may build for a while.
  local deadline=$((SECONDS + 1800))
  until grep -q "^run: to stop" "$out" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "run $run: no window after 30 minutes"
    kill -0 "$command" 2>/dev/null || fail "run $run: the command ended"
    sleep 0.5
  done
  read -r ns_client tunnel_if < <(sed -n 's/.*ip netns exec \([^ ]*\) ping .*wg show \([^ ]*\)$/\1 \2/p' "$out")
  [[ -n "$ns_client" && -n "$tunnel_if" ]] || fail "run $run: the command did not say what to ping"
  suffix=${ns_client#tl-c-}
  find_window "$command" 60

  # A second run beside this one is refused at once, and this one's log stays as it is.
  local second=0 log_lines
  log_lines=$(wc -l <"$work/data/tessaline-demo/run.log")
  (cd "$repo" && scripts/run.sh --port "$port") >"$work/second$run.out" 2>&1 || second=$?
  ((second != 0)) || fail "run $run: a second run beside it did not refuse"
  grep -q "a demo is already running" "$work/second$run.out" || { cat "$work/second$run.out" >&2; fail "run $run: no clear line for the second run"; }
  (($(wc -l <"$work/data/tessaline-demo/run.log") >= log_lines)) || fail "run $run: the second run emptied its log"
  [[ $run == 1 ]] || [[ -s "$work/data/tessaline-demo/run.log.1" ]] || fail "run $run: the previous run's log was not kept"

  wait_for "the regions (run $run)" 90 regions_listed
  wait_for "the home screen (run $run)" 30 track_off "$GREY"
  sleep 1
  shot "run$run-home"
  [[ -z "$(logged '/client-portal/auth/auto/bootstrap' path)" || $run == 1 || -n "$fresh" ]] || fail "run $run set up a new account"
  account=$(accounts)
  [[ "$account" =~ ^[0-9]+$ ]] || fail "run $run: automatic accounts '$account', not one"
  [[ -z "${first_account:-}" ]] && first_account=$account
  if [[ -n "$fresh" ]]; then
    [[ "$account" != "$first_account" ]] || fail "run $run (--fresh) has the old account's reference ZVK-$account"
  else
    [[ "$account" == "$first_account" ]] || fail "run $run is on account $account, run 1 was on $first_account"
  fi

  started=$(now)
  click $TOGGLE_X $TOGGLE_Y
  local deadline_connect=$((SECONDS + 30))
  until track_on "$GREEN"; do
    ((SECONDS < deadline_connect)) || { shot "run$run-failed-connect"; fail "run $run: not connected after 30 s"; }
  done
  local took
  took=$(since "$started")
  shot "run$run-connected"
  local server
  # The server behind the tunnel, by its peer's port (51820 + its id).
  server=$(($(wg show "$tunnel_if" endpoints | awk '{print $2}' | sed 's/.*://') - 51820))
  [[ "$(tunnel_handshake)" -gt 0 ]] || fail "run $run: \"Connected\" without a handshake"
  ip netns exec "$ns_client" ping -c 1 -W 2 "10.70.$server.1" >/dev/null || fail "run $run: no ping through the tunnel to 10.70.$server.1"
  printf 'run %s: connected to server %s in %.2f s from the click (real tunnel, ping through it)\n' "$run" "$server" "$took"
  # The resolver holds the running tunnel's name servers only, never those of tunnels before it.
  local resolver="/etc/netns/$ns_client/resolv.conf" servers
  servers=$(grep -c '^nameserver ' "$resolver" 2>/dev/null || true)
  [[ "$servers" -ge 1 ]] || fail "run $run: no name server of the tunnel in $resolver"
  echo "$servers" >"$work/servers$run"
  # A later connect to the same region, for comparison (the first must not be slower).
  click $TOGGLE_X $TOGGLE_Y
  wait_for "Disconnected (run $run)" 30 track_off "$GREY"
  sleep 1
  local again
  started=$(now)
  click $TOGGLE_X $TOGGLE_Y
  until track_on "$GREEN"; do
    ((SECONDS < deadline_connect + 60)) || fail "run $run: not connected again"
  done
  again=$(since "$started")
  [[ "$(grep -c '^nameserver ' "/etc/netns/$ns_client/resolv.conf" 2>/dev/null || true)" == "$(cat "$work/servers$run")" ]] ||
    fail "run $run: the resolver file keeps the name servers of the tunnel before: $(cat "/etc/netns/$ns_client/resolv.conf")"
  printf 'run %s: connected again in %.2f s (load average %s)\n' "$run" "$again" "$(cut -d' ' -f1 /proc/loadavg)"
  if [[ $run == 1 ]] && above "$took" "$limit"; then fail "the first connect took $took s, over $limit s"; fi
  # The first handshake must not wait for a retry: the first connect is as quick as a later one.
  if above "$took" "$(awk -v a="$again" 'BEGIN { print a + 1 }')"; then fail "the first connect took $took s, a later one $again s"; fi

  # Quit while connected: the window closes as a user closes it (the window manager's Alt+F4).
  started=$(now)
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
  local status=0
  wait "$command" || status=$?
  took=$(since "$started")
  printf 'run %s: the command returned %.2f s after the window was closed (status %s)\n' "$run" "$took" "$status"
  ((status == 0)) || fail "run $run: the command ended with status $status"
  above "$took" "$quit_limit" && fail "run $run: quitting took $took s, over $quit_limit s"
  local left
  left=$(leftovers)
  [[ -z "$left" ]] || fail "run $run left behind: $left"
  grep -q $'\e\\[' "$work/data/tessaline-demo/run.log" && fail "run $run: its log has colour codes"
  # The terminal holds the command's own lines only.
  if grep -v '^run: ' "$out" | grep -q .; then fail "run $run: the terminal holds more than the command's lines"; fi
  run=""
}

one_run 1
one_run 2
one_run 3 --fresh

# A process's state and start (in clock ticks since boot), from its stat line; nothing once it has
# gone.
process_stat() { # pid
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[0]} ${fields[19]}"
}
ticks_now() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", $1 * hz }' /proc/uptime; }

# What the run started and left running: its virtual display, and every process that carries that
# display in its environment (the run's session bus, the accessibility daemons on it, the window's
# programs) started while the run ran. The machine's other daemons, another user's or another run's,
# are none of these.
run_daemons() { # display, the run's Xvfb pid and start, the first and last tick of the run
  local display=$1 xvfb=$2 xvfb_start=$3 from=$4 to=$5 p state start
  read -r state start < <(process_stat "$xvfb")
  [[ -n "${state:-}" && "$state" != Z && "$start" == "$xvfb_start" ]] && echo "$xvfb"
  for p in /proc/[0-9]*; do
    grep -qsxzF "DISPLAY=$display" "$p/environ" || continue
    read -r state start < <(process_stat "${p#/proc/}")
    [[ -n "${state:-}" && "$state" != Z ]] && ((start >= from && start <= to)) && echo "${p#/proc/}"
  done
  return 0
}

# Without a display the command runs on a virtual one, where Ctrl+C is the only way to stop it: the
# terminal sends SIGINT to its whole process group.
headless_stop() {
  run=headless
  local out="$work/runheadless.out" command status=0 started took display from to xvfb xvfb_start
  # A tenth of a second either side: the clock ticks of a start and of the uptime are rounded apart.
  from=$(($(ticks_now) - 10))
  (cd "$repo" && exec env --default-signal=INT,QUIT -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS setsid scripts/run.sh --port "$port") >"$out" 2>&1 &
  command=$!
  pids+=("$command")
  local deadline=$((SECONDS + 600))
  until grep -q "^run: to stop" "$out" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "headless: no window after 10 minutes"
    kill -0 "$command" 2>/dev/null || fail "headless: the command ended"
    sleep 0.5
  done
  display=$(sed -n 's/^run: the window is on the virtual display \(:[0-9]*\).*/\1/p' "$out")
  [[ -n "$display" ]] || fail "headless: the command did not say it runs on a virtual display"
  suffix=$(sed -n 's/.*ip netns exec tl-c-\([^ ]*\) ping .*/\1/p' "$out")
  xvfb=$(pgrep -P "$command" -x Xvfb) || fail "headless: no virtual display of the run's own"
  read -r _ xvfb_start < <(process_stat "$xvfb")
  (
    export DISPLAY=$display
    find_window "$command" 60
    wait_for "the home screen (headless)" 90 track_off "$GREY"
  )
  started=$(now)
  kill -INT -- "-$command"
  wait "$command" || status=$?
  to=$(($(ticks_now) + 10))
  took=$(since "$started")
  printf 'headless: Ctrl+C ended the command in %.2f s (status %s)\n' "$took" "$status"
  ((status == 0)) || fail "headless: Ctrl+C ended the command with status $status"
  if grep -v '^run: ' "$out" | grep -q .; then fail "headless: the terminal holds more than the command's lines"; fi
  grep -qE '^run: (the desktop program ended|.*failed)' "$out" && fail "headless: a failure line after Ctrl+C"
  sleep 1
  local left
  left=$(leftovers)
  [[ -z "$left" ]] || fail "headless: left behind: $left"
  left=$(run_daemons "$display" "$xvfb" "$xvfb_start" "$from" "$to")
  [[ -z "$left" ]] || fail "headless: daemons left behind: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  run=""
}
headless_stop

# A taken port ends the command at once, with the panel's own message.
node -e 'require("node:net").createServer().listen(Number(process.argv[1]), "127.0.0.1")' "$port" &
pids+=($!)
for _ in $(seq 50); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
started=$(now)
status=0
(cd "$repo" && scripts/run.sh --port "$port") >"$work/taken.out" 2>&1 || status=$?
took=$(since "$started")
((status != 0)) || fail "the command ran on a taken port"
grep -q "port $port on 127.0.0.1 is in use" "$work/taken.out" || { cat "$work/taken.out" >&2; fail "no message about the taken port"; }
grep -q "installing" "$work/taken.out" && fail "the taken port was reported only after installing and building"
printf 'taken port: the command ended after %.1f s saying:\n' "$took"
sed 's/^/  /' "$work/taken.out"
above "$took" 5 && fail "the taken port was reported only after $took s"
echo "run twice: ok (screenshots in $shots)"
