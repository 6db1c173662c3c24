#!/usr/bin/env bash
# The real window when no tunnel service can answer at start: tessaline-vpn on a private Xvfb
# display with a window manager and no tray, beside the stand-in panel and the stand-in WireGuard
# tools.
# 1. An installation whose tessaline-tunneld is missing, then not executable, then back: each
#    failed launch is logged and tried again with the back-off; once the program is back a
#    service answers within the next pause and the switch connects.
# 2. A process of our user holds the service's socket for 25 s, accepting and never answering:
#    the program says it did not answer a hello, does not use it, and once it has left starts the
#    service, which answers within about 35 s; the switch connects.
# Screenshots are kept in <build>/tests/window-service-held/.   Usage: window_service_held.sh <build dir>
# Exit 77 (skipped) when there is no Xvfb or the panel's port is taken by someone else.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/tests/window-service-held"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
rm -rf "$shots"
start_panel
start_display

logged_line() { grep -q "$1" "$work/vpn.log"; }
vpn_ended() { ! kill -0 "$vpn" 2>/dev/null; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The pause of the last failure line that matches, in ms.
last_pause_ms() { # pattern
  local line n unit
  line=$(grep "$1" "$work/vpn.log" | tail -n1)
  [[ "$line" =~ trying\ again\ in\ ([0-9]+)\ (s|ms)$ ]] || fail "no pause in: $line"
  n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]}
  [[ $unit == s ]] && n=$((n * 1000))
  echo "$n"
}
CLOSE_X=343 CLOSE_Y=16
quit_by_close() {
  click $CLOSE_X $CLOSE_Y
  wait_for "the program to end" 20 vpn_ended
  no_tunnel_left || fail "a tunnel was left behind: $(tunnels_left)"
}

# --- 1. the service's program missing, then not executable, then back
inst="$work/inst"
mkdir -p "$inst"
cp "$build/bin/tessaline-vpn" "$inst/"
use_record_service "$work/sock1/tunnel.sock"
mkdir -p "$work/sock1"
start_window "$inst/tessaline-vpn"
wait_for "the missing program logged" 30 logged_line 'tunneld binary not found'
printf '#!/bin/sh\n' >"$inst/tessaline-tunneld"
chmod 0644 "$inst/tessaline-tunneld"
wait_for "the failed launch logged" 60 logged_line 'could not be started: spawn tunneld: '
ln -sf "$build/bin/tessaline-tunneld" "$inst/tessaline-tunneld.new"
mv -T "$inst/tessaline-tunneld.new" "$inst/tessaline-tunneld"
pause=$(last_pause_ms 'could not be started: spawn tunneld: ')
back=$(now_ms)
wait_for "a service that answers" 60 logged_line 'the tunnel service answers'
took=$(($(now_ms) - back))
echo "program back: a service answered ${took} ms later (the pause was ${pause} ms)"
((took <= pause + 5000)) || fail "the service answered ${took} ms after the program was back; the pause was ${pause} ms"
wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"
shot 1-connected-after-the-program-came-back
quit_by_close

# --- 2. a silent process of our user holds the name at start for 25 s
use_record_service "$work/sock2/tunnel.sock"
mkdir -p "$work/sock2"
node -e '
  const net = require("net");
  net.createServer(() => {}).listen(process.argv[1], () => console.log("listening"));
  setTimeout(() => process.exit(0), 25000);
' "$TESSALINE_PIPE" >"$work/squatter.out" &
squatter=$!
pids+=("$squatter")
for _ in $(seq 100); do [[ -s "$work/squatter.out" ]] && break; sleep 0.05; done
[[ -s "$work/squatter.out" ]] || fail "the squatter did not listen"
start_window
sleep 15
shot 2-name-held
[[ -z "$(service_pid)" ]] || fail "a service was started while the name was held"
wait "$squatter" || true
left=$(now_ms)
service_started() { [[ -n "$(service_pid)" ]]; }
wait_for "a service started" 45 service_started
wait_for "a service that answers" 15 logged_line 'the tunnel service answers'
took=$(($(now_ms) - left))
echo "squatter gone: a service answered ${took} ms later"
((took <= 35000)) || fail "the service answered ${took} ms after the squatter left"
logged_line 'did not answer a hello within 10 s: it is not used' || fail "no log line for the silent holder"
wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"
shot 3-connected-after-the-squatter-left
quit_by_close
echo "window service held: ok (screenshots in $shots)"
