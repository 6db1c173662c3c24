#!/usr/bin/env bash
# Start of tessaline-vpn to its first screen, side by side with the floor, and the memory of each
# of its processes with that screen shown, on a private Xvfb display with a window manager, beside
# the local demo panel.
#
# The floor is the same window, made by the same host with the same description and a fresh web
# profile, showing one static line of text: what the toolkit and the web engine cost on their own.
# Each run starts both, one after the other (which one first alternates), so that a busy machine
# weighs on both alike; the ratio of the two is the figure to compare between changes.
#
# Cold starts: each start drops the system's page cache first (as root; where that is refused the
# table says "warm") and has a fresh home folder, so every start is a first start with an empty
# web profile. Times are counted from the start of the process:
#   window  the window is shown;
#   paint   it shows content (more than 40 colours: text, not an empty window);
#   home    the Home screen shows its switch (the floor: its line of text).
# Usage: startup_bench.sh [build dir] [runs]; with SHOTS=<folder> each run's screen is kept there;
# MEMORY=0 leaves out the memory (and the 5 s each run waits for the screen to settle); CACHE=warm
# keeps the page cache (what the programs cost without the disk). On a shared
# machine pin it to a few cores (taskset -c 4-7 ...) and compare medians of 10 runs or more.
set -euo pipefail

# A desktop has a session bus; without one the toolkit would start its own on every run.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=${1:-build}
# The bench's helpers are left out of the default build.
cmake --build "$build" --target startup_floor startup_watch >/dev/null
runs=${2:-5}
exe=$(realpath "$build/bin/tessaline-vpn")
root=$(realpath "$(dirname "$0")/../../..")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # a tunnel service that has just been ended may write once more
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done

# The demo panel on the origin this build compiles in, unless one answers there already.
# shellcheck source=../../../tests/window_road.sh
source "$root/tests/window_road.sh"
read_panel_port
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  node "$root/tests/panel/server.mjs" --demo --http-port "$port" --https-port 0 --host 127.0.0.1 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
fi

now_ms() { date +%s%3N; }
watch=$(realpath "$build/bench/startup_watch")
floor=$(realpath "$build/bench/startup_floor")
# The window is centred on the 1280x800 screen; Home's switch, off, shows its grey track here.
HOME_MARK=(235 287 9CA3AF)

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

# A fresh home, a dropped page cache, then the program given; sets started, pid and cache.
start_fresh() { # home, program...
  local home=$1
  shift
  mkdir -p "$home"
  sync
  cache=warm
  if [[ "${CACHE:-cold}" == cold ]]; then
    cache=cold
    echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || cache=warm
  fi
  started=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" \
    TESSALINE_PIPE="@tessaline-bench-$$" ProgramData="$home/programdata" "$@" >/dev/null 2>&1 &
  pid=$!
}
descendants() { local child; for child in $(pgrep -P "$1" || true); do echo "$child"; descendants "$child"; done; }
# Ends a program and waits for its processes (web engine, tunnel service) to be gone, so that
# the next start does not share the machine with them.
stop() {
  local left
  left=$(descendants "$1")
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 100); do
    # shellcheck disable=SC2086
    kill -0 $left 2>/dev/null || break
    sleep 0.05
  done
}

mib() { echo "scale=1; $1 / 1024" | bc; }

median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] && LC_ALL=C printf "%.2f" "$(echo "scale=3; $1 / $2" | bc)" || echo none; }

# "window text" of the floor, in floor_times.
run_floor() { # run
  start_fresh "$work/floor-$1" "$floor" "$work/floor-$1/state/profile"
  floor_times=$("$watch" "$started" 15000)
  floor_times=${floor_times% *}
  stop "$pid"
}

# "window paint home" of the program in ours_times, and its memory once settled in ours_memory.
run_ours() { # run
  start_fresh "$work/home-$1" "$exe"
  local vpn=$pid
  ours_times=$("$watch" "$started" 15000 "${HOME_MARK[@]}")
  ours_memory=""
  if [[ "${MEMORY:-1}" != 0 ]]; then
    # Settled on its first screen.
    sleep 5
    if [[ -n "${SHOTS:-}" ]]; then mkdir -p "$SHOTS" && import -window root "$SHOTS/run-$1.png" 2>/dev/null || true; fi
    local -A pss=() anon=() count=()
    local name kib anon_kib key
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
    ours_memory=$(printf "  %s  %s  %s  %s  %s" "$(cell program)" "$(cell web)" "$(cell network)" "$(cell tunneld)" "$(cell total)")
  fi
  stop "$vpn"
}

echo "times in ms from the process start; floor: the same window with one line of text"
if [[ "${MEMORY:-1}" != 0 ]]; then
  echo "memory: PSS (anonymous part) in MiB per kind of process; xN: N processes of that kind"
fi
printf "%3s  %5s  %12s %10s  %11s %10s %9s  %9s" run cache floor_window floor_text ours_window ours_paint ours_home home/floor
[[ "${MEMORY:-1}" != 0 ]] && printf "  %-12s %-12s %-12s %-10s %s" program web network tunneld total
echo
declare -a col_fw=() col_ft=() col_w=() col_p=() col_h=() col_r=()
for run in $(seq "$runs"); do
  if ((run % 2)); then
    run_floor "$run"
    run_ours "$run"
  else
    run_ours "$run"
    run_floor "$run"
  fi
  read -r fw ft <<<"$floor_times"
  read -r w p h <<<"$ours_times"
  r=$(ratio "$h" "$ft")
  col_fw+=("$fw") col_ft+=("$ft") col_w+=("$w") col_p+=("$p") col_h+=("$h") col_r+=("$r")
  printf "%3d  %5s  %12s %10s  %11s %10s %9s  %9s%s\n" "$run" "$cache" "$fw" "$ft" "$w" "$p" "$h" "$r" "$ours_memory"
done
med() { printf '%s\n' "$@" | grep -E '^[0-9.]+$' | median; }
printf "%3s  %5s  %12s %10s  %11s %10s %9s  %9s\n" med "" "$(med "${col_fw[@]}")" "$(med "${col_ft[@]}")" \
  "$(med "${col_w[@]}")" "$(med "${col_p[@]}")" "$(med "${col_h[@]}")" "$(med "${col_r[@]}")"
