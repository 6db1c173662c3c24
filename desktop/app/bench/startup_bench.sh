#!/usr/bin/env bash
# Start of tessaline-vpn to its first screen, and the memory of each of its processes with that
# screen shown, on a private Xvfb display with a window manager, beside the local demo panel.
#
# Cold starts: each run drops the system's page cache first (as root; where that is refused the
# table says "warm") and starts with a fresh home folder, so every run is a first start with an
# empty web profile. First paint is the moment the window shows the first screen's content
# (text and controls: many colours), not its first non-black pixel.
# Usage: startup_bench.sh [build dir] [runs]; with SHOTS=<folder> each run's screen is kept there.
set -euo pipefail

# A desktop has a session bus; without one the toolkit would start its own on every run.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=${1:-build}
runs=${2:-5}
exe=$(realpath "$build/bin/tessaline-vpn")
root=$(realpath "$(dirname "$0")/../../..")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done

# The demo panel on the origin the default build compiles in, unless one answers there already.
if ! (exec 3<>/dev/tcp/127.0.0.1/47800) 2>/dev/null; then
  node "$root/tests/panel/server.mjs" --demo >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47800) 2>/dev/null && break; sleep 0.05; done
fi

now_ms() { date +%s%3N; }

# Colours in the centred 360x600 window: one or two while empty, many once text is drawn.
window_colours() { import -window root -crop 360x600+460+100 ppm:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0; }

# Proportional set size of one process, in KiB, and its anonymous part (heap, stacks, the
# engine's caches). PSS and even the private part move by a third with the other WebKit
# processes on the machine (their library pages become shared); the anonymous part does not,
# so it is the figure to compare between changes.
pss_of() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
anon_of() { awk '/^Anonymous:/ {kb += $2} END {print kb + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# "name pss_kib anon_kib" for the program and every process below it.
tree_pss() {
  local pid=$1 child
  echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo gone) $(pss_of "$pid") $(anon_of "$pid")"
  for child in $(pgrep -P "$pid" || true); do tree_pss "$child"; done
}

mib() { echo "scale=1; $1 / 1024" | bc; }

echo "PSS (anonymous part) in MiB per kind of process; xN: N processes of that kind"
echo "run  cache  window_ms  first_screen_ms  program      web          network      tunneld    total"
for run in $(seq "$runs"); do
  home="$work/home-$run"
  mkdir -p "$home"
  sync
  cache=cold
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || cache=warm
  start=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" \
    TESSALINE_PIPE="@tessaline-bench-$$" ProgramData="$home/programdata" "$exe" >/dev/null 2>&1 &
  vpn=$!
  window_ms=""
  paint_ms=""
  for _ in $(seq 1500); do
    if [[ -z "$window_ms" ]] && xdotool search --onlyvisible --name '^Tessaline$' >/dev/null 2>&1; then
      window_ms=$(($(now_ms) - start))
    fi
    if [[ -n "$window_ms" ]] && (($(window_colours) > 40)); then
      paint_ms=$(($(now_ms) - start))
      break
    fi
    sleep 0.01
  done
  # Settled on its first screen.
  sleep 5
  if [[ -n "${SHOTS:-}" ]]; then mkdir -p "$SHOTS" && import -window root "$SHOTS/run-$run.png" 2>/dev/null || true; fi
  declare -A pss=() anon=() count=()
  while read -r name kib anon_kib; do
    case "$name" in
      tessaline-vpn) key=program ;;
      WebKitWebProces*) key=web ;;
      WebKitNetworkPr*) key=network ;;
      tessaline-tunne*) key=tunneld ;;
      *) key=other ;;
    esac
    pss[$key]=$((${pss[$key]:-0} + kib)); anon[$key]=$((${anon[$key]:-0} + anon_kib)); count[$key]=$((${count[$key]:-0} + 1))
    pss[total]=$((${pss[total]:-0} + kib)); anon[total]=$((${anon[total]:-0} + anon_kib))
  done < <(tree_pss "$vpn")
  cell() { printf "%5s (%5s)%s" "$(mib "${pss[$1]:-0}")" "$(mib "${anon[$1]:-0}")" "$( ((${count[$1]:-0} > 1)) && echo "x${count[$1]}" || echo "  ")"; }
  printf "%3d  %5s  %9s  %15s  %s  %s  %s  %s  %s\n" "$run" "$cache" "${window_ms:-none}" "${paint_ms:-none}" \
    "$(cell program)" "$(cell web)" "$(cell network)" "$(cell tunneld)" "$(cell total)"
  unset pss anon count
  kill "$vpn" 2>/dev/null || true
  wait "$vpn" 2>/dev/null || true
done
