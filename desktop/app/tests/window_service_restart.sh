#!/usr/bin/env bash
# The real window when its tunnel service dies: tessaline-vpn on a private Xvfb display with a
# window manager, beside the stand-in panel and the stand-in WireGuard tools. Connects, kills the
# service the program started (SIGKILL, as a crash) and waits for the window to be back in sync:
# the program starts the service again, whose start-up sweep takes the old tunnel away, and the
# window says "Disconnected". Then connects again, kills the service and clicks disconnect while
# it is down: the window says "Disconnected" once the tunnel is gone, and no tunnel is left.
# Screenshots are kept in <build>/tests/window-service-restart/.   Usage: window_service_restart.sh <build dir>
# Exit 77 (skipped) when there is no Xvfb or the panel's port is taken by someone else.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/tests/window-service-restart"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
rm -rf "$shots"
start_panel
start_display

use_record_service "@tessaline-window-restart-$$"
start_window

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1

# --- killed while connected: the window comes back in sync by itself
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"
shot 1-connected
first=$(service_pid)
[[ -n "$first" ]] || fail "the program did not start the tunnel service"
[[ -n "$(tunnels_left)" ]] || fail "no tunnel while connected"

killed=$(now_ms)
kill -KILL "$first"
wait_for "the window back in sync" 15 track_off "$GREY"
took=$(($(now_ms) - killed))
shot 2-back-in-sync
echo "back in sync ${took} ms after the kill"
((took <= 4000)) || fail "the window took ${took} ms to come back in sync"
second=$(service_pid)
[[ -n "$second" && "$second" != "$first" ]] || fail "the service was not started again ($first, now '$second')"
wait_for "the old tunnel swept away" 10 no_tunnel_left
grep -q 'removed leftover tunnel service' "$ProgramData/Tessaline/tunneld.log" || fail "the restarted service swept nothing"
grep -q 'the tunnel service ended (terminated by signal 9); starting it again in 1 s' "$work/vpn.log" ||
  fail "no log line for the restart"

# --- a disconnect while the service is down ends on "Disconnected" only once the tunnel is gone
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected again" 60 track_on "$GREEN"
shot 3-connected-again
kill -KILL "$(service_pid)"
click $TOGGLE_X $TOGGLE_Y
shot 4-disconnect-while-down
wait_for "Disconnected" 30 track_off "$GREY"
sleep 0.5
shot 5-disconnected
wait_for "no tunnel left after the disconnect" 10 no_tunnel_left
[[ -n "$(service_pid)" ]] || fail "no service runs after the second kill"
kill -0 "$vpn" 2>/dev/null || fail "tessaline-vpn ended"
echo "window service restart: ok (screenshots in $shots)"
