#!/usr/bin/env bash
# The full road on a real tunnel: tessaline-vpn on a private Xvfb display with a window manager,
# the stand-in panel on the origin the build compiled in with its servers pointing at real
# WireGuard peers (live_panel.mjs), and the tunnel service inside the client namespace of a
# live_net.sh network with the stand-in tools in live mode. The user's account is set up, New
# York is picked, the toggle goes on: "Connected" (the green switch) after a real handshake, a
# ping crosses the tunnel and the window's speed figures move with its traffic; the toggle goes
# off: "Disconnected", and the namespace holds no tunnel, route, resolver file or firewall table.
# Screenshots are kept in <build>/tests/window-live/.   Usage: window_live.sh <build dir>
# Exit 77 (skipped) where real tunnels cannot run, without Xvfb, or when the panel's port is taken.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
here=$(realpath "$(dirname "$0")")
repo=$(realpath "$here/../..")
shots="$build/tests/window-live"
net_script="$here/live_net.sh"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
if ! why=$("$net_script" check); then echo "real tunnels cannot run here: $why: skipped"; exit 77; fi

# shellcheck source=../window_road.sh
source "$repo/tests/window_road.sh"
read_panel_port

work=$(mktemp -d /tmp/tessaline-window-live.XXXXXX)
pids=()
cleanup() {
  local i
  # The tunnel service takes its tunnel down on SIGTERM; peers and services go with the network.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  "$net_script" down "$work/net" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in vpn.log tunneld.log panel.log; do
    [[ -f "$work/$log" ]] && { echo "--- $log" >&2; tail -n 20 "$work/$log" >&2; }
  done
  exit 1
}

# --- the network, the panel and its peers
"$net_script" up "$work/net" $$
# shellcheck disable=SC1091
source "$work/net/net.env"
start_panel "$here/live_panel.mjs" --net-dir "$work/net" --servers 1,3

# --- the tunnel service in the client namespace, on a socket path the desktop program reaches
export ProgramData="$work/programdata" TESSALINE_PIPE="$work/tunnel.sock"
export TESSALINE_STANDIN_DIR="$work/standins" TESSALINE_SERVICES_DIR="$work/services"
mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
printf 'mode=live\nnetns=%s\ninterface=%s\n' "$NS_CLIENT" "$CLIENT_TUNNEL_IF" >"$TESSALINE_STANDIN_DIR/scenario"
ip netns exec "$NS_CLIENT" "$build/bin/tessaline-tunneld" run 2>"$work/tunneld.log" &
pids+=($!)
for _ in $(seq 200); do [[ -S "$TESSALINE_PIPE" ]] && break; sleep 0.05; done
[[ -S "$TESSALINE_PIPE" ]] || fail "the tunnel service did not come up"

start_display
start_window

peer_address=10.70.3.1
ping_through() { ip netns exec "$NS_CLIENT" ping -c 1 -W 2 "$peer_address" >/dev/null 2>&1; }
tunnel_up() { ip -n "$NS_CLIENT" link show dev "$CLIENT_TUNNEL_IF" >/dev/null 2>&1; }
tunnel_gone() { ! tunnel_up; }
handshake() { wg show "$CLIENT_TUNNEL_IF" latest-handshakes 2>/dev/null | awk '{print $2}'; }

wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
shot home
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
tunnel_up || fail "\"Connected\" without a tunnel interface"
[[ "$(handshake)" -gt 0 ]] || fail "\"Connected\" without a handshake"
[[ -f "/etc/netns/$NS_CLIENT/resolv.conf" ]] && cp "/etc/netns/$NS_CLIENT/resolv.conf" "$work/resolv-connected.conf"
shot connected

# Real traffic: pings cross the tunnel; the tunnel service samples the real counters every 3 s
# and the page shows the speed on its next tick.
wait_for "a ping through the tunnel" 20 ping_through
ip netns exec "$NS_CLIENT" ping -q -c 1500 -i 0.01 -s 1200 "$peer_address" >/dev/null 2>&1 &
pinger=$!
traffic=""
for _ in $(seq 1 40); do
  import -window root -crop "360x600+$wx+$wy" "$work/now.png"
  speed_crop "$work/now.png" "$work/speed-now.png"
  if ! compare -metric AE "$work/speed-rest.png" "$work/speed-now.png" null: 2>/dev/null; then
    cp "$work/now.png" "$shots/connected-traffic.png"
    traffic=yes
    break
  fi
  sleep 0.5
done
kill "$pinger" 2>/dev/null || true
wait "$pinger" 2>/dev/null || true
[[ -n "$traffic" ]] || fail "no speed was shown for the tunnel's traffic"
track_on "$GREEN" || fail "not connected any more"
received=$(wg show "$CLIENT_TUNNEL_IF" transfer | awk '{print $2}')
((received > 100000)) || fail "the tunnel carried only $received bytes"

click $TOGGLE_X $TOGGLE_Y
wait_for "Disconnected" 30 track_off "$GREY"
wait_for "the tunnel's removal" 20 tunnel_gone
sleep 0.5
shot disconnected
routes=$(ip -n "$NS_CLIENT" route show)
[[ "$routes" != *"0.0.0.0/1"* && "$routes" != *"128.0.0.0/1"* ]] || fail "tunnel routes left: $routes"
[[ ! -e "/etc/netns/$NS_CLIENT/resolv.conf" ]] || fail "the resolver file was left"
if ip netns exec "$NS_CLIENT" nft list tables 2>/dev/null | grep -q tessaline; then fail "the firewall table was left"; fi
echo "window live: ok (screenshots in $shots)"
