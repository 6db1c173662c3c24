#!/usr/bin/env bash
# The real window's connect road: tessaline-vpn on a private Xvfb display with a window manager,
# beside the stand-in panel on the origin the build compiled in and the tunnel service with the
# stand-in WireGuard tools. Picks a region, clicks the toggle, waits for "Connected" (the green
# switch) with traffic, clicks it again and waits for "Disconnected". Screenshots are kept in
# <build>/tests/window-connect/.   Usage: window_connect.sh <build dir>
# Exit 77 (skipped) when there is no Xvfb or the panel's port is taken by someone else.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/tests/window-connect"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

origin=$(sed -n 's/^TESSALINE_PANEL_ORIGIN:STRING=//p' "$build/CMakeCache.txt")
if [[ ! "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "panel origin $origin is not a loopback http origin: skipped"
  exit 77
fi
port=${BASH_REMATCH[1]}

work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  # a tunnel service still registered ends when its record folder is gone
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/vpn.log" ]] && tail -n 30 "$work/vpn.log" >&2
  exit 1
}

# --- the stand-in panel on the compiled-in origin
node "$repo/tests/panel/server.mjs" --http-port "$port" --https-port 0 --host 127.0.0.1 >"$work/panel.out" 2>"$work/panel.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/panel.out" ]] && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.05; done
if [[ ! -s "$work/panel.out" ]]; then
  if grep -q EADDRINUSE "$work/panel.log"; then echo "port $port is taken: skipped"; exit 77; fi
  fail "the panel did not start: $(cat "$work/panel.log")"
fi
# Panel requests whose path matches a pattern: one field of each, or their count.
logged() { # pattern, field
  node -e 'fetch(process.argv[1]).then((r) => r.json()).then((j) => console.log(j.requests.map((r) => JSON.stringify(eval("r." + process.argv[2]))).join(",")))' \
    "$origin/__control/requests?path=$1" "$2"
}
regions_listed() { [[ $(logged '/client-portal/servers/*/probe' path | tr ',' '\n' | grep -c .) -ge 3 ]]; }

# --- a private display with a window manager
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done

# --- the program, its tunnel service and the tools' stand-ins, all in private folders
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config"
export ProgramData="$work/programdata" TESSALINE_PIPE="@tessaline-window-$$"
export TESSALINE_STANDIN_DIR="$work/standins" TESSALINE_SERVICES_DIR="$work/services"
mkdir -p "$HOME" "$ProgramData" "$TESSALINE_STANDIN_DIR"
scenario() { printf 'handshake=now\nrx=%s\ntx=%s\n' "$1" "$2" >"$TESSALINE_STANDIN_DIR/scenario.tmp" && mv "$TESSALINE_STANDIN_DIR/scenario.tmp" "$TESSALINE_STANDIN_DIR/scenario"; }
scenario 0 0

"$build/bin/tessaline-vpn" >"$work/vpn.log" 2>&1 &
pids+=($!)
vpn=${pids[-1]}

window=""
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^Tessaline$' 2>/dev/null | head -n1 || true)
  [[ -n "$window" ]] && break
  kill -0 "$vpn" 2>/dev/null || fail "tessaline-vpn ended"
  sleep 0.1
done
[[ -n "$window" ]] || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X wy=$Y

# Page coordinates of the window's 360 x 600 page.
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }
pixel() { import -window root -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- 2>/dev/null | tail -n1 | grep -o '#[0-9A-Fa-f]\{6\}' | head -n1 | tr a-f A-F; }
shot() { mkdir -p "$shots" && import -window root -crop "360x600+$wx+$wy" "$shots/$1.png"; }
wait_for() { # what, seconds, command...
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  shot "failed-$(echo "$what" | tr ' ' '-')"
  fail "timed out waiting for $what (switch track: $(pixel $((TOGGLE_X - 60)) $TOGGLE_Y) left, $(pixel $((TOGGLE_X + 55)) $TOGGLE_Y) right)"
}

# The switch is 156 x 104 px centred at (180, 287); its track shows left of the knob when on
# and right of it when off.
TOGGLE_X=180 TOGGLE_Y=287
# Colours match within a few steps per channel (the engine may blend a little).
near() { # "#RRGGBB" "#RRGGBB"
  local a=$1 b=$2 i d
  [[ ${#a} -eq 7 ]] || return 1
  for i in 1 3 5; do
    d=$((16#${a:i:2} - 16#${b:i:2}))
    ((d > -8 && d < 8)) || return 1
  done
}
track_on() { near "$(pixel $((TOGGLE_X - 60)) $TOGGLE_Y)" "$1"; }
track_off() { near "$(pixel $((TOGGLE_X + 55)) $TOGGLE_Y)" "$1"; }
GREEN='#16A34A' GREY='#9CA3AF'

# The account is set up and the regions are listed once the probes have gone out.
wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
shot home
# The speed row at rest ("0.00 Mbps" both ways), to tell a shown speed from it.
speed_crop() { convert "$1" +repage -crop 240x24+60+454 +repage "$2"; }
speed_crop "$shots/home.png" "$work/speed-rest.png"

# Pick New York: the region button, then the third row of the picker.
click 180 180
sleep 1
shot picker
click 150 552
sleep 1

click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"
switched=$(logged '/client-portal/devices/*/switch-server' body.server_id)
[[ "$switched" == "3" ]] || fail "the slot was switched to server(s) '$switched', not New York (3)"

shot connected
# Traffic: the stand-in's totals grow, the tunnel service samples them every 3 s and the page
# shows the growth on the next second's tick.
traffic=""
for step in $(seq 1 40); do
  scenario $((step * 2000000)) $((step * 500000))
  import -window root -crop "360x600+$wx+$wy" "$work/now.png"
  speed_crop "$work/now.png" "$work/speed-now.png"
  if ! compare -metric AE "$work/speed-rest.png" "$work/speed-now.png" null: 2>/dev/null; then
    cp "$work/now.png" "$shots/connected-traffic.png"
    traffic=yes
    break
  fi
  sleep 0.5
done
[[ -n "$traffic" ]] || fail "no speed was shown"
track_on "$GREEN" || fail "not connected any more"

click $TOGGLE_X $TOGGLE_Y
wait_for "Disconnected" 30 track_off "$GREY"
sleep 0.5
shot disconnected
grep -q 'wireguard	/uninstalltunnelservice' "$TESSALINE_STANDIN_DIR/calls.log" || fail "the tunnel was not taken down"
echo "window connect: ok (screenshots in $shots)"
