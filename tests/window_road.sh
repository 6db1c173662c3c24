# Sourced by the window road scripts (desktop/app/tests/window_connect.sh, tests/live/window_live.sh):
# the stand-in panel on the compiled-in origin, a private display, the program's window and the
# helpers that read and click its page. The caller sets build, repo and shots, then calls
# begin_window_road (or, with a clean-up of its own, read_panel_port and sets work, the pids array
# and fail()).

# The origin the build compiled in and its port; exit 77 (skipped) when it is no loopback http origin.
read_panel_port() {
  origin=$(cat "$build/panel-origin.txt")
  if [[ ! "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
    echo "panel origin $origin is not a loopback http origin: skipped"
    exit 77
  fi
  port=${BASH_REMATCH[1]}
}

# The panel's port, a private work folder, the clean-up that ends every process started here
# (last first) and removes the folder, and fail().
begin_window_road() {
  read_panel_port
  work=$(mktemp -d)
  pids=()
  trap window_road_cleanup EXIT
  trap 'exit 143' TERM INT
  fail() {
    echo "FAIL: $*" >&2
    [[ -f "$work/vpn.log" ]] && tail -n 30 "$work/vpn.log" >&2
    exit 1
  }
}
window_road_cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  # a tunnel service still registered ends when its record folder is gone, and may write once more
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}

# The stand-in panel on the compiled-in origin; exit 77 (skipped) when its port is taken.
# Arguments: another panel program and its own options (tests/live/live_panel.mjs).
start_panel() {
  local program=("$@")
  ((${#program[@]})) || program=("$repo/tests/panel/server.mjs")
  node "${program[@]}" --http-port "$port" --https-port 0 --host 127.0.0.1 >"$work/panel.out" 2>"$work/panel.log" &
  pids+=($!)
  for _ in $(seq 1200); do [[ -s "$work/panel.out" ]] && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.05; done
  if [[ ! -s "$work/panel.out" ]]; then
    if grep -q "is in use" "$work/panel.log"; then echo "port $port is taken: skipped"; exit 77; fi
    fail "the panel did not start: $(cat "$work/panel.log")"
  fi
}
# Panel requests whose path matches a pattern: one field of each.
logged() { # pattern, field
  node -e 'fetch(process.argv[1]).then((r) => r.json()).then((j) => console.log(j.requests.map((r) => JSON.stringify(eval("r." + process.argv[2]))).join(",")))' \
    "$origin/__control/requests?path=$1" "$2"
}
regions_listed() { [[ $(logged '/client-portal/servers/*/probe' path | tr ',' '\n' | grep -c .) -ge 3 ]]; }

# A private display with a window manager.
start_display() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
  openbox >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
}

# The tunnel service the program starts beside itself on the socket address given, with the
# stand-in tools in record mode (a handshake at once, no traffic).
use_record_service() { # socket address
  export ProgramData="$work/programdata" TESSALINE_PIPE="$1"
  export TESSALINE_STANDIN_DIR="$work/standins" TESSALINE_SERVICES_DIR="$work/services"
  mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
  printf 'handshake=now\nrx=0\ntx=0\n' >"$TESSALINE_STANDIN_DIR/scenario"
}

# The service the program started is its own child.
service_pid() { pgrep -P "$vpn" -f "/tessaline-tunneld run$" || true; }
# Tunnel services still registered (one marked for deletion is gone for the service manager).
tunnels_left() {
  local record
  for record in "$TESSALINE_SERVICES_DIR"/wireguardtunnel\$*; do
    [[ -d "$record" && ! -e "$record/marked" ]] && echo "${record##*/}"
  done
  return 0
}
no_tunnel_left() { [[ -z "$(tunnels_left)" ]]; }

# tessaline-vpn (or the copy given) in a private home; sets vpn (its pid), window, and wx, wy (the
# page's corner).
start_window() { # [program]
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config"
  mkdir -p "$HOME"
  "${1:-$build/bin/tessaline-vpn}" >"$work/vpn.log" 2>&1 &
  pids+=($!)
  vpn=${pids[-1]}
  find_window "$vpn" 60
}

# The program's window once it shows, while the process given lives; sets window, wx and wy.
find_window() { # pid, seconds
  local deadline=$((SECONDS + $2))
  window=""
  while ((SECONDS < deadline)); do
    window=$(xdotool search --onlyvisible --name '^Tessaline$' 2>/dev/null | head -n1 || true)
    [[ -n "$window" ]] && break
    kill -0 "$1" 2>/dev/null || fail "the program ended before its window showed"
    sleep 0.1
  done
  [[ -n "$window" ]] || fail "no window"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wx=$X wy=$Y
}

# Page coordinates of the window's 360 x 600 page.
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }
pixel() { import -window root -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- 2>/dev/null | tail -n1 | grep -o '#[0-9A-Fa-f]\{6\}' | head -n1 | tr a-f A-F; }
shot() { mkdir -p "$shots" && import -window root -crop "360x600+$wx+$wy" "$shots/$1.png"; }

# The switch is 156 x 104 px centred at (180, 287); its track shows left of the knob when on
# and right of it when off.
TOGGLE_X=180 TOGGLE_Y=287
GREEN='#16A34A' GREY='#9CA3AF'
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

# The speed row ("0.00 Mbps" both ways at rest), cut from a screenshot.
speed_crop() { convert "$1" +repage -crop 240x24+60+454 +repage "$2"; }
