#!/usr/bin/env bash
# Installs and builds everything, then runs the desktop program beside the local demo panel
# (the panel origin the default build points at). Without a display it runs on a virtual one.
#
# Real tunnels when it can (root, /dev/net/tun, network namespaces): a small network of two
# namespaces (tests/live/live_net.sh) whose "server" side runs a real WireGuard peer for every
# demo server, the tunnel service inside the "client" namespace with the stand-in tools in live
# mode, and the desktop program talking to it over a socket path. Toggling in the window then
# brings up a real tunnel. Everything is removed when the program ends. Otherwise record mode,
# said on the first line.
set -euo pipefail
cd "$(dirname "$0")/.."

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
  echo "run: real tunnels: a WireGuard peer per demo server in a private network namespace"
else
  echo "run: record mode (no real tunnels: $reason); the tunnels shown are stand-ins"
fi

scripts/install-deps.sh
scripts/build.sh

if [[ -z "$reason" ]] && ! reason=$(tests/live/live_net.sh check); then
  echo "run: record mode after all (no real tunnels: $reason); the tunnels shown are stand-ins"
fi

run_window() {
  if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    build/bin/tessaline-vpn
  else
    xvfb-run -a build/bin/tessaline-vpn
  fi
}

if [[ -n "$reason" ]]; then
  node tests/panel/server.mjs --demo &
  panel=$!
  trap 'kill "$panel" 2>/dev/null || true' EXIT
  run_window
  exit
fi

work=$(mktemp -d /tmp/tessaline-run.XXXXXX)
pids=()
cleanup() {
  local i
  # The tunnel service takes its tunnel down on SIGTERM; the peers go with the network.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  tests/live/live_net.sh down "$work/net" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_line() { # file, text, seconds, its error log
  for _ in $(seq $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "run: timed out waiting for \"$2\"; $4 says:" >&2
  tail -n 5 "$4" >&2
  return 1
}

tests/live/live_net.sh up "$work/net" $$
# shellcheck disable=SC1091
source "$work/net/net.env"

origin=$(cat panel-origin.txt)
node tests/panel/server.mjs --demo >"$work/panel.out" 2>"$work/panel.log" &
pids+=($!)
wait_for_line "$work/panel.out" listening 30 "$work/panel.log"
node tests/live/live_panel.mjs --origin "$origin" --net-dir "$work/net" >"$work/peers.out" 2>"$work/peers.log" &
pids+=($!)
wait_for_line "$work/peers.out" ready 60 "$work/peers.log"

export ProgramData="$work/programdata" TESSALINE_PIPE="$work/tunnel.sock"
export TESSALINE_STANDIN_DIR="$work/standin" TESSALINE_SERVICES_DIR="$work/services"
mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
printf 'mode=live\nnetns=%s\ninterface=%s\n' "$NS_CLIENT" "$CLIENT_TUNNEL_IF" >"$TESSALINE_STANDIN_DIR/scenario"
ip netns exec "$NS_CLIENT" build/bin/tessaline-tunneld run 2>"$work/tunneld.log" &
pids+=($!)
for _ in $(seq 100); do [[ -S "$TESSALINE_PIPE" ]] && break; sleep 0.1; done

cat <<EOF
run: tunnel service in namespace $NS_CLIENT (log: $work/tunneld.log); peers in $NS_SERVER
run: once connected:  ip netns exec $NS_CLIENT ping 10.70.<server id>.1   and   wg show $CLIENT_TUNNEL_IF
EOF
run_window
