#!/usr/bin/env bash
# The small network of the real-tunnel tests and the live run command: a "server" namespace
# with real WireGuard peers (wireguard-go) and a "client" namespace for the tunnel service,
# joined by a veth pair. Names carry a per-run suffix; `down` removes everything, and `sweep`
# removes what runs whose owner process has ended left behind.
#
#   live_net.sh check                       exit 0 when real tunnels can run here, else says why
#   live_net.sh up <dir> [owner-pid]        builds the network; writes <dir>/net.env
#   live_net.sh peer <dir> <if> <port> <address/prefix>
#                                           a peer in the server namespace; `wg setconf` text on
#                                           stdin (AmneziaWG-only keys are left out)
#   live_net.sh peer-stop <dir> <if>...     ends those peers, all at once (their interfaces go
#                                           with them)
#   live_net.sh down <dir>                  removes the network and ends every process in it
#   live_net.sh sweep                       removes the networks of ended owners
set -euo pipefail

SERVER_ADDR=172.31.250.1
CLIENT_ADDR=172.31.250.2
# Where the peers are reached: an address of the server namespace other than the client's
# gateway, since the tunnel service never routes the gateway itself outside a tunnel.
PEER_ADDR=172.31.251.1
# A name server of the test's own, in the server namespace and off the client's subnet, so that a
# tunnel up carries whatever goes to it.
DNS_ADDR=172.31.252.53
SOCKETS=/var/run/wireguard

die() { echo "live_net: $*" >&2; exit 1; }

check() {
  [[ $(id -u) == 0 ]] || { echo "real tunnels need root"; return 1; }
  [[ -c /dev/net/tun ]] || { echo "real tunnels need /dev/net/tun"; return 1; }
  for tool in ip wg wireguard-go ping; do
    command -v "$tool" >/dev/null || { echo "real tunnels need $tool"; return 1; }
  done
  local probe="tl-probe-$$"
  if ! ip netns add "$probe" 2>/dev/null; then echo "network namespaces are not available"; return 1; fi
  ip netns del "$probe"
}

load() {
  [[ -f "$1/net.env" ]] || die "no network in $1"
  # shellcheck disable=SC1091
  source "$1/net.env"
}

# Ends every process of a namespace (only ours live there), then removes it and its files.
remove_ns() {
  local ns=$1 pids pid
  ip netns list | grep -qw -- "$ns" || { rm -rf "/etc/netns/$ns"; return 0; }
  for _ in $(seq 1 50); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -z "$pids" ]] && break
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    sleep 0.1
  done
  [[ -z "$pids" ]] || for pid in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
}

remove_suffix() {
  local suffix=$1
  # The two at once: each waits for its own processes to end.
  remove_ns "tl-c-$suffix" &
  remove_ns "tl-s-$suffix"
  wait
  rm -f "$SOCKETS"/t?"$suffix"*.sock
}

up() {
  local dir=$1 owner=${2:-$PPID}
  mkdir -p "$dir"
  local suffix
  # One width for all (a pid is at most 6 hex digits), so that no suffix begins another's names.
  suffix=$(printf '%06x%03x' "$owner" $((RANDOM % 4096)))
  local ns_server="tl-s-$suffix" ns_client="tl-c-$suffix"
  cat > "$dir/net.env" <<ENV
SUFFIX=$suffix
OWNER=$owner
NS_SERVER=$ns_server
NS_CLIENT=$ns_client
SERVER_ADDR=$SERVER_ADDR
CLIENT_ADDR=$CLIENT_ADDR
PEER_ADDR=$PEER_ADDR
DNS_ADDR=$DNS_ADDR
CLIENT_TUNNEL_IF=tc$suffix
ENV
  trap 'remove_suffix "$suffix"' ERR
  ip netns add "$ns_server"
  ip netns add "$ns_client"
  ip link add "tv${suffix}s" netns "$ns_server" type veth peer name "tv${suffix}c" netns "$ns_client"
  ip -n "$ns_server" link set lo up
  ip -n "$ns_client" link set lo up
  ip -n "$ns_server" address add "$SERVER_ADDR/24" dev "tv${suffix}s"
  ip -n "$ns_client" address add "$CLIENT_ADDR/24" dev "tv${suffix}c"
  ip -n "$ns_server" address add "$PEER_ADDR/32" dev lo
  ip -n "$ns_server" address add "$DNS_ADDR/32" dev lo
  ip -n "$ns_server" link set "tv${suffix}s" up
  ip -n "$ns_client" link set "tv${suffix}c" up
  # The server is the client's gateway, as a router would be.
  ip -n "$ns_client" route add default via "$SERVER_ADDR"
  mkdir -p "/etc/netns/$ns_client"
  trap - ERR
}

peer() {
  local dir=$1 ifname=$2 port=$3 address=$4
  load "$dir"
  mkdir -p "$dir/peers"
  local conf
  conf=$(grep -viE '^[[:space:]]*(Jc|Jmin|Jmax|S[1-4]|H[1-4]|I[1-5]|Address|DNS|MTU)[[:space:]]*=' || true)
  [[ -n "$conf" ]] || die "no configuration for $ifname"
  ip netns exec "$NS_SERVER" wireguard-go -f "$ifname" > "$dir/peers/$ifname.log" 2>&1 < /dev/null &
  echo $! > "$dir/peers/$ifname.pid"
  for _ in $(seq 1 200); do
    [[ -S "$SOCKETS/$ifname.sock" ]] && break
    kill -0 "$(cat "$dir/peers/$ifname.pid")" 2>/dev/null || die "wireguard-go for $ifname ended"
    sleep 0.05
  done
  [[ -S "$SOCKETS/$ifname.sock" ]] || die "wireguard-go for $ifname did not come up"
  printf '%s\n' "$conf" | wg setconf "$ifname" /dev/stdin
  wg set "$ifname" listen-port "$port"
  ip -n "$NS_SERVER" address add "$address" dev "$ifname"
  ip -n "$NS_SERVER" link set "$ifname" up
}

# A process that has ended but is not reaped yet (its parent is gone) counts as ended.
# Read without starting a program: the check runs many times while peers stop.
running() {
  local line
  while read -r line; do
    [[ "$line" == State:* ]] && { [[ "$line" != *Z* ]]; return; }
  done 2>/dev/null <"/proc/$1/status" || return 1
  return 1
}

# Each wireguard-go takes a while to close its device: all are told at once, then awaited.
peer_stop() {
  local dir=$1 ifname pid pids=() left
  shift
  load "$dir"
  for ifname in "$@"; do
    [[ -f "$dir/peers/$ifname.pid" ]] || continue
    pid=$(cat "$dir/peers/$ifname.pid")
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  done
  for _ in $(seq 1 100); do
    left=0
    for pid in "${pids[@]}"; do running "$pid" && left=1; done
    ((left)) || break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for ifname in "$@"; do rm -f "$dir/peers/$ifname.pid" "$SOCKETS/$ifname.sock"; done
}

down() {
  local dir=$1
  [[ -f "$dir/net.env" ]] || return 0
  load "$dir"
  remove_suffix "$SUFFIX"
  rm -f "$dir/net.env"
}

# A namespace, or a resolver folder left by a removal cut half-way, names its owner: the pid in its
# suffix, or the checking process of a probe. Only an owner that has ended loses its network.
sweep() {
  local name suffix owner
  local -A seen=()
  for name in $({ ip netns list | awk '{print $1}'; ls /etc/netns 2>/dev/null || true; } | sort -u); do
    if [[ "$name" =~ ^tl-probe-([0-9]+)$ ]]; then
      kill -0 "${BASH_REMATCH[1]}" 2>/dev/null || remove_ns "$name"
    elif [[ "$name" =~ ^tl-[sc]-([0-9a-f]{4,})$ ]]; then
      suffix=${BASH_REMATCH[1]}
      [[ -z "${seen[$suffix]:-}" ]] || continue
      seen[$suffix]=1
      owner=$((16#${suffix:0:${#suffix}-3}))
      kill -0 "$owner" 2>/dev/null || remove_suffix "$suffix"
    fi
  done
}

command=${1:-}
shift || true
case "$command" in
  check) check ;;
  up) [[ $# -ge 1 ]] || die "up <dir> [owner-pid]"; up "$@" ;;
  peer) [[ $# -eq 4 ]] || die "peer <dir> <if> <port> <address/prefix>"; peer "$@" ;;
  peer-stop) [[ $# -ge 2 ]] || die "peer-stop <dir> <if>..."; peer_stop "$@" ;;
  down) [[ $# -eq 1 ]] || die "down <dir>"; down "$@" ;;
  sweep) sweep ;;
  *) die "usage: live_net.sh check|up|peer|peer-stop|down|sweep" ;;
esac
