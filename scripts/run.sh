#!/usr/bin/env bash
# Installs and builds what the main job runs, then runs the desktop program beside the local demo
# panel (on the panel origin the build compiled in). Without a display it runs on a virtual one.
#
#   scripts/run.sh [--port N] [--fresh]
#
# --port N   the demo panel on http://127.0.0.1:N; the programs are rebuilt for that origin
# --fresh    start over: a new demo panel (accounts, devices, balances, help desk) and a new
#            desktop profile
#
# The demo keeps its panel and the desktop program's profile together in one folder of the
# user's data folder (tessaline-demo), so the next run opens on the same account; its log is
# there too (run.log: the installation, the build, the panel, the tunnel service and the tools).
#
# Real tunnels when it can (root, /dev/net/tun, network namespaces): a small network of two
# namespaces (tests/live/live_net.sh) whose "server" side runs a real WireGuard peer for every
# demo server, the tunnel service inside the "client" namespace with the stand-in tools in live
# mode, and the desktop program talking to it over a socket path. Toggling in the window then
# brings up a real tunnel. Everything is removed when the program ends. Otherwise record mode,
# said on the first line.
#
# What it starts runs outside the terminal's process group, so Ctrl+C reaches only this script:
# it asks the desktop program to quit first and stops the rest once the
# program has gone. Without a session bus, the window gets one of the run's own, ended with it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/run.sh [--port N] [--fresh]"; }
port="" fresh=""
while (($#)); do
  case "$1" in
    --port)
      if [[ ! "${2:-}" =~ ^[0-9]{1,5}$ ]] || ((10#$2 < 1 || 10#$2 > 65535)); then
        echo "run: --port needs a port number (1-65535)" >&2
        exit 2
      fi
      port=$((10#$2))
      shift 2
      ;;
    --fresh) fresh=yes; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

# A line of its own: the progress line, if any, is cleared first.
say() {
  progress_stop
  echo "run: $*"
}
# What the terminal sends (Ctrl+C, Ctrl+\, Ctrl+Z, a hang-up) and a SIGTERM, ignored from here on:
# by this script, and by whatever it starts from then, which inherits the ignoring from the moment it
# is forked, before it leaves the terminal's process group.
ignore_stops() { trap '' INT QUIT TSTP HUP TERM; }
# An error the user must see, with the end of the log when it has more.
die() {
  ignore_stops
  progress_stop
  echo "run: $1" >&2
  if [[ -n "${2:-}" ]]; then echo "--- the end of $log:" >&2; tail -n "$2" "$log" >&2; fi
  exit 1
}

demo="${XDG_DATA_HOME:-$HOME/.local/share}/tessaline-demo"
log="$demo/run.log"
state="$demo/panel.json"
profile="$demo/profile"
mkdir -p "$demo" && chmod 700 "$demo"

# On a terminal, from installing and building until the window's first line: one line, rewritten
# every second, with the stage the log tells (the install's, then the build's step count) and the
# time so far; the log keeps the details.
progress="" progress_started=$SECONDS
progress_stage() { # the log's size when the stage began, the words until the log tells more
  local size from=$1 found
  size=$(stat -c %s "$log" 2>/dev/null) || size=0
  # The end of what the stage wrote, never much of it: the build writes megabytes.
  ((size - from <= 65536)) || from=$((size - 65536))
  # Step 0 is ninja checking its own files, before the build's steps are counted.
  found=$(tail -c +"$((from + 1))" "$log" 2>/dev/null |
    grep -aoE '^(\[[1-9][0-9]*/[0-9]+\]|installing: |installing the web packages|(Unpacking|Setting up) [^ :]+)' | tail -n 1) || true
  case "$found" in
    \[*) found=${found#[}; echo "building ${found%]}" ;;
    "installing: "*) echo "installing the system packages" ;;
    "Unpacking "* | "Setting up "*) echo "installing the system packages: ${found##* }" ;;
    "") echo "$2" ;;
    *) echo "$found" ;;
  esac
}
progress_start() { # the stage's words until the log tells more
  progress_stop
  [[ -t 1 ]] || return 0
  local from width
  from=$(stat -c %s "$log")
  width=$(tput cols 2>/dev/null) || width=0
  ((width >= 20)) || width=80
  (
    while :; do
      line="run: $(progress_stage "$from" "$1") ($(elapsed $((SECONDS - progress_started))))"
      printf '\r\033[K%s' "${line:0:width-1}"
      sleep 1
    done
  ) &
  progress=$!
}
progress_stop() {
  [[ -n "${progress:-}" ]] || return 0
  kill -TERM "$progress" 2>/dev/null || true
  wait "$progress" 2>/dev/null || true
  progress=""
  printf '\r\033[K'
}
elapsed() {
  if (($1 < 60)); then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
}
# One run at a time: a second would share the panel's state file and the profile, and empty the
# first one's log. The lock is held by this script and what it starts, and goes when they end.
exec 9>>"$demo/run.lock"
if ! flock -n 9; then
  echo "run: a demo is already running (its log: $log); stop it first: Quit in its tray menu, or Ctrl+C where it runs" >&2
  exit 1
fi
# The port, before minutes of installing and building: the build's choice is known already.
if [[ -n "$port" ]]; then
  origin="http://127.0.0.1:$port"
else
  origin=${TESSALINE_PANEL_ORIGIN:-$(tr -d '[:space:]' <panel-origin.txt)}
fi
if [[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] && (exec 3<>"/dev/tcp/127.0.0.1/${BASH_REMATCH[1]}") 2>/dev/null; then
  echo "run: the demo panel's port ${BASH_REMATCH[1]} on 127.0.0.1 is in use; choose another port: scripts/run.sh --port N" >&2
  exit 1
fi
if [[ -n "$fresh" ]]; then
  rm -rf "$state" "$profile"
fi
# The last run's log is kept beside the new one.
[[ -f "$log" ]] && mv -f "$log" "$log.1"
: >"$log"
[[ -n "$fresh" ]] && say "starting over: a new demo account and a new desktop profile"

# What can be known before anything is installed; live_net.sh checks the rest after the build.
early_reason() {
  [[ $(id -u) == 0 ]] || { echo "not running as root"; return; }
  [[ -c /dev/net/tun ]] || { echo "no /dev/net/tun"; return; }
  command -v ip >/dev/null || return 0
  local probe="tl-probe-$$"
  if ip netns add "$probe" 2>/dev/null; then ip netns del "$probe"; else echo "network namespaces are not available"; fi
}

reason=$(early_reason)
if [[ -z "$reason" ]]; then
  say "real tunnels: a WireGuard peer per demo server in a private network namespace"
else
  say "record mode (no real tunnels: $reason); the tunnels shown are stand-ins"
fi

# A stop before the desktop program runs ends the run where it is; once it runs, the program is
# asked to quit (as from its tray menu) and the run ends when it has (a second Ctrl+C kills it).
phase="while installing and building" vpn="" stops=0 killed=""
on_stop() {
  stops=$((stops + 1))
  if [[ -z "$vpn" ]]; then
    ignore_stops
    progress_stop
    echo "run: stopped $phase" >&2
    exit 130
  fi
  if ((stops == 1)); then
    kill -TERM "$vpn" 2>/dev/null || true
  else
    killed=yes
    kill -KILL "$vpn" 2>/dev/null || true
  fi
}
trap on_stop INT TERM HUP
# A stop between a program's start and the note of its pid would leave it running: it waits.
hold() { held=0; trap 'held=$((held + 1))' INT TERM HUP; }
release() {
  trap on_stop INT TERM HUP
  while ((held > 0)); do held=$((held - 1)); on_stop; done
}

# What an earlier run or live test left when it was killed before its clean-up: the networks and the
# run folders of ended owners. A run folder names its owner, the pid of the run that made it.
if [[ -z "$reason" ]]; then
  setsid tests/live/live_net.sh sweep >>"$log" 2>&1 || true
fi
for dir in /tmp/tessaline-run.*; do
  [[ "$dir" =~ ^/tmp/tessaline-run\.([0-9]+)\.[^/]+$ && -d "$dir" && -O "$dir" ]] || continue
  [[ -e "/proc/${BASH_REMATCH[1]}" ]] || rm -rf "$dir" 2>>"$log" || true
done

say "installing and building (details in $log)"
progress_started=$SECONDS
progress_start "checking what is installed"
scripts/install-deps.sh >>"$log" 2>&1 || die "installing the dependencies failed" 20
[[ -n "$port" ]] && export TESSALINE_PANEL_ORIGIN="http://127.0.0.1:$port"
progress_start "preparing the build"
scripts/build.sh tessaline_run >>"$log" 2>&1 || die "the build failed" 30

origin=$(cat build/panel-origin.txt)
[[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] ||
  die "the build's panel origin $origin is not http://127.0.0.1:<port>, where the demo panel runs; choose a port with --port"
panel_port=${BASH_REMATCH[1]}

if [[ -z "$reason" ]] && ! reason=$(tests/live/live_net.sh check); then
  say "record mode after all (no real tunnels: $reason); the tunnels shown are stand-ins"
fi
# Until the window's first line: the network, the panel, the tunnel service and the display start.
progress_start "starting the demo"

# Not ended: the shell reaps its children as they end. A builtin, as a program could be ended
# half-way by a Ctrl+C (and a read of /proc is cut short by one).
running() { kill -0 "$1" 2>/dev/null; }

# The clean-up runs to its end whatever stops come meanwhile: it and what it starts ignore them, and
# what it starts runs outside the terminal's process group. Everything is told at once and awaited
# together: the tunnel service takes its tunnel down on SIGTERM, the peers stop, and the network's
# removal waits for what runs inside it. What has not ended 5 s after its SIGTERM is killed, and the
# removal itself is bounded (its own waits are 5 s), so the clean-up ends within about 12 s.
work="" pids=()
cleanup() {
  ignore_stops
  progress_stop
  # The shell's own lines for what it kills here are not the user's business.
  exec 2>>"$log"
  local i pid left deadline=$((SECONDS + 5)) remover=""
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  if [[ -f "$work/net/net.env" ]]; then
    setsid timeout -k 2 10 tests/live/live_net.sh down "$work/net" >>"$log" 2>&1 &
    remover=$!
  fi
  while :; do
    left=0
    for pid in "${pids[@]}"; do
      running "$pid" || continue
      left=1
      ((SECONDS < deadline)) || kill -KILL "$pid" 2>/dev/null || true
    done
    [[ -n "$remover" ]] && running "$remover" && left=1
    ((left)) || break
    sleep 0.05 || true
  done
  if [[ -n "$work" ]]; then setsid rm -rf "$work" || true; fi
}
trap cleanup EXIT
work=$(mktemp -d "/tmp/tessaline-run.$$.XXXXXX")
phase="before the desktop program started"

# The panel (with its peers in live mode): its "listening" line, or its own message at once.
start_panel() {
  hold
  setsid "$@" --demo --state "$state" --http-port "$panel_port" --https-port 0 --host 127.0.0.1 >"$work/panel.out" 2>>"$log" &
  pids+=($!)
  release
  local panel=$! deadline=$((SECONDS + 120))
  until grep -q '"listening"' "$work/panel.out" 2>/dev/null; do
    ((SECONDS < deadline)) || die "the demo panel did not answer within 2 minutes" 10
    if ! kill -0 "$panel" 2>/dev/null; then
      local why
      why=$(grep -E '^(panel|live_panel|live_net):' "$log" | tail -n 3)
      [[ "$why" == *"is in use"* ]] && why+=$'\n'"choose another port: scripts/run.sh --port N"
      die "the demo panel did not start:"$'\n'"${why:-$(tail -n 5 "$log")}"
    fi
    sleep 0.1
  done
}

export NO_COLOR=1
if [[ -n "$reason" ]]; then
  start_panel node tests/panel/server.mjs
else
  setsid tests/live/live_net.sh up "$work/net" $$ >>"$log" 2>&1 || die "the private network could not be built" 10
  # shellcheck disable=SC1091
  source "$work/net/net.env"
  start_panel node tests/live/live_panel.mjs --net-dir "$work/net"

  export ProgramData="$work/programdata" TESSALINE_PIPE="$work/tunnel.sock"
  export TESSALINE_STANDIN_DIR="$work/standin" TESSALINE_SERVICES_DIR="$work/services"
  mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
  printf 'mode=live\nnetns=%s\ninterface=%s\n' "$NS_CLIENT" "$CLIENT_TUNNEL_IF" >"$TESSALINE_STANDIN_DIR/scenario"
  hold
  setsid ip netns exec "$NS_CLIENT" build/bin/tessaline-tunneld run >>"$log" 2>&1 &
  pids+=($!)
  release
  until [[ -S "$TESSALINE_PIPE" ]]; do
    kill -0 "${pids[-1]}" 2>/dev/null || die "the tunnel service ended at its start" 10
    sleep 0.1
  done
fi

# The desktop program's profile belongs to the demo panel's accounts: both live in the demo folder.
export XDG_DATA_HOME="$profile/data" XDG_STATE_HOME="$profile/state" XDG_CONFIG_HOME="$profile/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" && chmod 700 "$profile"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  hold
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>>"$log" &
  pids+=($!)
  release
  until [[ -s "$work/display" ]]; do
    kill -0 "${pids[-1]}" 2>/dev/null || die "no display here, and the virtual one did not start" 5
    sleep 0.05
  done
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
  say "the window is on the virtual display $DISPLAY (no screen here)"
else
  say "the window is on display ${DISPLAY:-$WAYLAND_DISPLAY}"
fi
say "demo panel $origin; log $log"
if [[ -z "$reason" ]]; then
  say "once connected:  ip netns exec $NS_CLIENT ping 10.70.<server id>.1   and   wg show $CLIENT_TUNNEL_IF"
fi
say "to stop: Quit in the tray menu (without a tray: close the window), or press Ctrl+C here"
# GTK would otherwise start a bus (and the accessibility daemons on it) that outlive the run.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-daemon >/dev/null; then
  hold
  setsid dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" >>"$log" 2>&1 &
  pids+=($!)
  release
  until [[ -s "$work/bus" ]]; do
    kill -0 "${pids[-1]}" 2>/dev/null || die "the session bus for the window did not start" 5
    sleep 0.05
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
fi
# The shell's own line for a program it saw killed goes to the log: a kill asked for is a stop.
hold
exec 3>&2 2>>"$log"
setsid build/bin/tessaline-vpn >>"$log" 2>&1 &
vpn=$!
release
# A stop interrupts the wait (a status above 128); the program's own status comes once it has
# ended, from the wait that saw it end or, when a stop interrupted that one, from one more.
status=0
while :; do
  if wait "$vpn"; then status=0; else status=$?; fi
  kill -0 "$vpn" 2>/dev/null || break
done
if wait "$vpn" 2>/dev/null; then status=0; else
  last=$?
  ((last == 127)) || status=$last
fi
# It has ended: a stop from here on only waits for the clean-up.
trap 'stops=$((stops + 1))' INT TERM HUP
exec 2>&3 3>&-
# After a stop, a status of 128 + a signal is the signal the stop sent it (SIGTERM before the
# program handles it, as at its start; SIGKILL), or that of a wait the stop interrupted just as the
# program ended: a stop either way.
if ((stops > 0)) && ((status == 128 + 1 || status == 128 + 2 || status == 128 + 9 || status == 128 + 15)); then
  if [[ -n "$killed" ]]; then
    say "stopped (the desktop program was killed)"
    exit 0
  fi
  status=0
fi
((status == 0)) || die "the desktop program ended with status $status" 10
((stops == 0)) || say "stopped"
