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

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
start_panel
start_display

# --- the program, its tunnel service and the tools' stand-ins, all in private folders
export ProgramData="$work/programdata" TESSALINE_PIPE="@tessaline-window-$$"
export TESSALINE_STANDIN_DIR="$work/standins" TESSALINE_SERVICES_DIR="$work/services"
mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
scenario() { printf 'handshake=now\nrx=%s\ntx=%s\n' "$1" "$2" >"$TESSALINE_STANDIN_DIR/scenario.tmp" && mv "$TESSALINE_STANDIN_DIR/scenario.tmp" "$TESSALINE_STANDIN_DIR/scenario"; }
scenario 0 0
start_window

# The account is set up and the regions are listed once the probes have gone out.
wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
shot home
# The speed row at rest ("0.00 Mbps" both ways), to tell a shown speed from it.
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
