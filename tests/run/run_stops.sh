#!/usr/bin/env bash
# The main command's stops on a real tunnel, each on a run without a display, stopped as a
# terminal does it (signals to the command's whole process group):
#   sweep     at its start, a run removes the network of an ended owner (its namespaces, a resolver
#             folder left without its namespace, a probe namespace) and its run folder under /tmp,
#             and keeps a live owner's;
#   twice     two quick Ctrl+C, the second while the program is quitting (held stopped here, as a
#             slow quit): status 0, "run: stopped (the desktop program was killed)", no failure line
#             and no log, nothing left;
#   cleanup   the program quits on its own, then Ctrl+C every 50 ms from the moment it has ended
#             until the command returns: status 0, nothing left (CLEANUP_ROUNDS times, default 1;
#             the count of rounds that failed is printed);
#   late      a second Ctrl+C 1.3 s after the first: status 0, nothing left;
#   early     Ctrl+C the moment the program has started, before it can handle SIGTERM: status 0,
#             no failure line, nothing left;
#   hung      the tunnel service held stopped, Ctrl+C, then Ctrl+C every 100 ms: the clean-up still
#             ends (within HUNG_LIMIT s, default 15; the time is printed), nothing left.
# "Nothing left": the run's namespaces, links, /etc/netns folder, wireguard sockets, its folder under
# /tmp and its processes.
#
#   tests/run/run_stops.sh [port]        (default 47871; the build is made for that port)
#   CASES="cleanup late" tests/run/run_stops.sh      only those cases (default: all)
#
# A check to run by hand, as tests/run/run_twice.sh: root, /dev/net/tun, network namespaces and
# Xvfb are needed; exit 77 (skipped) with the reason otherwise. Every case runs; the failures are
# listed at the end.
set -euo pipefail

repo=$(realpath "$(dirname "$0")/../..")
net="$repo/tests/live/live_net.sh"
port=${1:-47871}
hung_limit=${HUNG_LIMIT:-15}
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
if ! why=$("$net" check); then echo "real tunnels cannot run here: $why: skipped"; exit 77; fi

work=$(mktemp -d /tmp/tessaline-run-stops.XXXXXX)
export XDG_DATA_HOME="$work/data"
command="" owner="" live_folder=""
cleanup() {
  if [[ -n "$command" ]]; then kill -TERM -- "-$command" 2>/dev/null || true; fi
  if [[ -n "$owner" ]]; then kill "$owner" 2>/dev/null || true; fi
  for dir in "$work"/net-*; do [[ -d "$dir" ]] && "$net" down "$dir"; done
  rm -rf "$work" ${live_folder:+"$live_folder"}
}
trap cleanup EXIT
trap 'exit 143' TERM INT

now() { date +%s.%N; }
since() { awk -v from="$1" -v to="$(now)" 'BEGIN { printf "%.2f", to - from }'; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
# Running, not a zombie.
running() { [[ -r "/proc/$1/status" ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
terminal_stop() { kill -INT -- "-$command" 2>/dev/null || true; }

wanted() { [[ -z "${CASES:-}" || " $CASES " == *" $1 "* ]]; }
failures=()
fail() { echo "FAIL ($case): $*" >&2; failures+=("$case: ${1%%$'\n'*}"); }

# Starts the command in a process group of its own, as a terminal does (with Ctrl+C handled as a
# terminal handles it, also when this check was started in the background); sets out, suffix, run_dir,
# vpn and service once the program runs.
start_run() {
  out="$work/$case.out"
  (cd "$repo" && exec env --default-signal=INT,QUIT -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS setsid scripts/run.sh --port "$port") >"$out" 2>&1 &
  command=$!
  local deadline=$((SECONDS + 1800))
  until grep -q "^run: to stop" "$out" 2>/dev/null; do
    ((SECONDS < deadline)) || { fail "no window after 30 minutes"; return 1; }
    kill -0 "$command" 2>/dev/null || { fail "the command ended: $(cat "$out")"; return 1; }
    sleep 0.2
  done
  suffix=$(sed -n 's/.*ip netns exec tl-c-\([^ ]*\) ping .*/\1/p' "$out")
  [[ -n "$suffix" ]] || { fail "no real tunnel: $(cat "$out")"; return 1; }
  run_dir=$(run_folder)
  [[ -n "$run_dir" ]] || { fail "no run folder /tmp/tessaline-run.$command.*"; return 1; }
  service=$(pgrep -P "$command" -x tessaline-tunne || true)
  until vpn=$(pgrep -P "$command" -x tessaline-vpn); do sleep 0.05; done
  # Its web process has started: the program is up.
  until pgrep -P "$vpn" >/dev/null; do sleep 0.1; done
  sleep 1
}

# The run's folder under /tmp, named for the command's process (the command itself, as setsid
# does not fork outside a process group leader). Never looked for among all runs' folders: those
# of other runs come and go meanwhile.
run_folder() { compgen -G "/tmp/tessaline-run.$command.*" | head -n 1 || true; }

# Waits for the command and checks its status, its terminal and what it left.
end_run() { # [line the terminal must hold]
  local status=0
  wait "$command" || status=$?
  command=""
  ((status == 0)) || fail "status $status"
  if grep -v '^run: ' "$out" | grep -q .; then fail "the terminal holds more than the command's lines: $(cat "$out")"; fi
  grep -qE '^run: (the desktop program ended|.*failed)' "$out" && fail "a failure line: $(cat "$out")"
  [[ -z "${1:-}" ]] || grep -qxF "$1" "$out" || fail "no line \"$1\": $(cat "$out")"
  local left
  left=$(leftovers)
  [[ -z "$left" ]] || fail "left behind: $left"
}

leftovers() {
  ip netns list | grep -E -- "-$suffix( |$)" || true
  ip -o link show | grep -E -- "(tv|tc|tp)$suffix" || true
  compgen -G "/etc/netns/tl-?-$suffix" || true
  compgen -G "/var/run/wireguard/*$suffix*" || true
  [[ ! -e "$run_dir" ]] || echo "$run_dir"
  for pid in $vpn $service; do running "$pid" && echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline")"; done
  pgrep -af -- "tp$suffix|$run_dir" || true
}

# A network as live_net.sh builds it, for an owner: its suffix.
network() { # name, owner pid
  "$net" up "$work/net-$1" "$2" >/dev/null
  sed -n 's/^SUFFIX=//p' "$work/net-$1/net.env"
}

case=sweep
if wanted sweep; then
  sleep infinity &
  owner=$!
  true &
  dead=$!
  wait "$dead"
  live_suffix=$(network live "$owner")
  dead_suffix=$(network dead "$dead")
  rm -f "$work/net-dead/net.env"
  # What a removal cut half-way leaves: the resolver folder without its namespace; a probe that was
  # never removed.
  orphan="tl-c-$(printf '%06x%03x' "$dead" 1)"
  mkdir -p "/etc/netns/$orphan"
  ip netns add "tl-probe-$dead"
  # Run folders as a run makes them, named for their owner: one whose run has ended, one whose run has not.
  dead_folder=$(mktemp -d "/tmp/tessaline-run.$dead.XXXXXX")
  mkdir -p "$dead_folder/net" && echo "OWNER=$dead" >"$dead_folder/net/net.env"
  live_folder=$(mktemp -d "/tmp/tessaline-run.$owner.XXXXXX")
  if start_run; then
    [[ -e "$dead_folder" ]] && fail "the run folder of an ended owner is kept"
    [[ -d "$live_folder" ]] || fail "the run folder of a live owner was removed"
    ip netns list | grep -qE -- "-$dead_suffix( |$)" && fail "an ended owner's namespaces are kept"
    [[ -e "/etc/netns/$orphan" ]] && fail "a resolver folder of an ended owner is kept"
    ip netns list | grep -qE -- "^tl-probe-$dead( |$)" && fail "the probe namespace of an ended check is kept"
    [[ $(ip netns list | grep -cE -- "^tl-[sc]-$live_suffix( |$)") == 2 && -d "/etc/netns/tl-c-$live_suffix" ]] ||
      fail "a live owner's network was removed"

    case=twice
    kill -STOP "$vpn"
    terminal_stop
    sleep 0.2
    terminal_stop
    end_run "run: stopped (the desktop program was killed)"
  fi
  "$net" down "$work/net-live"
  kill "$owner"
  ip netns del "tl-probe-$dead" 2>/dev/null || true
  for ns in tl-s-$dead_suffix tl-c-$dead_suffix; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$orphan" "/etc/netns/tl-c-$dead_suffix" "$dead_folder" "$live_folder"
  live_folder=""
fi

rounds=${CLEANUP_ROUNDS:-1} cut=0
for ((round = 1; round <= rounds; round++)); do
  wanted cleanup || break
  case=cleanup
  ((rounds == 1)) || case="cleanup $round"
  before=${#failures[@]}
  if start_run; then
    kill -TERM "$vpn"
    while running "$vpn"; do sleep 0.01; done
    while kill -0 "$command" 2>/dev/null; do terminal_stop; sleep 0.05; done
    end_run
  fi
  ((${#failures[@]} == before)) || cut=$((cut + 1))
done
((rounds == 1)) || ! wanted cleanup || echo "cleanup: Ctrl+C every 50 ms from the program's end: $cut of $rounds runs failed"

case=late
if wanted late && start_run; then
  terminal_stop
  sleep 1.3
  terminal_stop
  end_run
fi

case=early
if wanted early; then
  out="$work/$case.out"
  (cd "$repo" && exec env --default-signal=INT,QUIT -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS setsid scripts/run.sh --port "$port") >"$out" 2>&1 &
  command=$!
  vpn="" service=""
  until vpn=$(pgrep -P "$command" -x tessaline-vpn); do
    kill -0 "$command" 2>/dev/null || { fail "the command ended: $(cat "$out")"; break; }
    sleep 0.01
  done
  if [[ -n "$vpn" ]]; then
    # Found before the stop, whose clean-up removes the folder.
    run_dir=$(run_folder)
    [[ -n "$run_dir" ]] || fail "no run folder /tmp/tessaline-run.$command.*"
    terminal_stop
    suffix=$(sed -n 's/.*ip netns exec tl-c-\([^ ]*\) ping .*/\1/p' "$out")
    end_run
  fi
fi

case=hung
if wanted hung && start_run; then
  kill -STOP "$service"
  started=$(now)
  terminal_stop
  while kill -0 "$command" 2>/dev/null; do sleep 0.1; terminal_stop; done
  took=$(since "$started")
  end_run
  printf 'hung: with the tunnel service stopped, Ctrl+C and Ctrl+C every 100 ms ended the command in %s s\n' "$took"
  above "$took" "$hung_limit" && fail "the clean-up took $took s, over $hung_limit s"
fi

if ((${#failures[@]})); then
  printf 'run stops: %s failed\n' "${#failures[@]}"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "run stops: ok"
