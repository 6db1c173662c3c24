#!/usr/bin/env bash
# The real window while its tunnel service is down: tessaline-vpn on a private Xvfb display with a
# window manager and no tray, beside the stand-in panel and the stand-in WireGuard tools.
# 1. The service dies at start-up (its socket folder is missing): the program logs why and starts
#    it again with its back-off; once the folder exists a service answers and the switch connects.
# 2. Connected, the service is killed and the window closed at once with the page's own close
#    button: without a tray that quits, and since a tunnel may be up while the service is down,
#    the program starts it once (its start-up sweep removes the tunnel) and lets it end first.
# 3. Connected, the service is stopped (SIGSTOP) and the window closed: the shutdown gets no
#    answer within 5 s, so the program ends the service it started, starts it once more to remove
#    the tunnel, and ends within about 10 s of the close.
# Screenshots are kept in <build>/tests/window-service-down/.   Usage: window_service_down.sh <build dir>
# Exit 77 (skipped) when there is no Xvfb or the panel's port is taken by someone else.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/tests/window-service-down"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
rm -rf "$shots"
start_panel
start_display

# The socket's folder is made only later: until then every service started dies at once.
use_record_service "$work/sock/tunnel.sock"
start_window

logged_line() { grep -q "$1" "$work/vpn.log"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# A stopped service outlives a failed run otherwise.
stopped=""
trap 'if [[ -n "$stopped" ]]; then kill -KILL "$stopped" 2>/dev/null || true; fi; window_road_cleanup' EXIT
vpn_ended() { ! kill -0 "$vpn" 2>/dev/null; }
# The page's own close button: the last of the title bar's three.
CLOSE_X=343 CLOSE_Y=16

# --- 1. a service that dies at start-up is started again
wait_for "the start-up death logged" 30 logged_line 'the tunnel service ended (exit code: '
wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
click $TOGGLE_X $TOGGLE_Y
sleep 2
shot 1-connect-while-down
mkdir -p "$work/sock"
wait_for "a service that answers" 60 test -S "$work/sock/tunnel.sock"
sleep 1
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"
shot 2-connected
[[ -n "$(tunnels_left)" ]] || fail "no tunnel while connected"

# --- 2. killed, then the window's close button at once: the program quits, tunnel removed
kill -KILL "$(service_pid)"
sleep 0.3
click $CLOSE_X $CLOSE_Y
wait_for "the program to end" 15 vpn_ended
logged_line 'starting it once to remove what is left' || fail "no log line for the start at quit"
logged_line 'the tunnel service removed what was left and ended' || fail "no log line for the service's end at quit"
no_tunnel_left || fail "a tunnel was left behind: $(tunnels_left)"

# --- 3. connected, the service stopped, then the close button: ended, swept, quit within ~10 s
start_window
wait_for "the home screen again" 60 track_off "$GREY"
sleep 1
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected again" 60 track_on "$GREEN"
shot 3-connected-again
[[ -n "$(tunnels_left)" ]] || fail "no tunnel while connected"
stopped=$(service_pid)
[[ -n "$stopped" ]] || fail "the program did not start the tunnel service"
kill -STOP "$stopped"
closed=$(now_ms)
click $CLOSE_X $CLOSE_Y
wait_for "the program to end" 20 vpn_ended
took=$(($(now_ms) - closed))
echo "quit with a stopped service: the program ended ${took} ms after the close"
((took <= 11500)) || fail "the program took ${took} ms to end"
no_tunnel_left || fail "a tunnel was left behind: $(tunnels_left)"
! kill -0 "$stopped" 2>/dev/null || fail "the stopped service was left running"
logged_line 'did not answer the shutdown: ending it' || fail "no log line for ending the stopped service"
logged_line 'the tunnel service removed what was left and ended' || fail "no log line for the service's end at quit"
echo "window service down: ok (screenshots in $shots)"
