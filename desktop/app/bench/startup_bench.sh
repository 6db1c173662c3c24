#!/usr/bin/env bash
# Cold start of tessaline-vpn to the first paint of its page, and the memory of the running
# program with its window (its own process plus the web engine's processes), on a private Xvfb
# display with a window manager. Each run starts with a fresh home folder (first start).
# Usage: startup_bench.sh [build dir] [runs]
set -euo pipefail

# A desktop has a session bus; without one the toolkit would start its own on every run.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=${1:-build}
runs=${2:-5}
exe=$(realpath "$build/bin/tessaline-vpn")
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

now_ms() { date +%s%3N; }

# The centre of the screen, where the centred window shows its page; black until painted.
centre_pixel() { import -window root -crop 1x1+640+400 txt:- 2>/dev/null | tail -n1 | grep -o '#[0-9A-F]\{6\}' | head -n1; }

# Proportional set size of a process and all its descendants, in KiB.
tree_pss() {
  local pid=$1 total=0 child kb
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
  total=$((total + ${kb:-0}))
  for child in $(pgrep -P "$pid" || true); do total=$((total + $(tree_pss "$child"))); done
  echo "$total"
}
tree_rss() {
  local pid=$1 total=0 child kb
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  total=$((total + ${kb:-0}))
  for child in $(pgrep -P "$pid" || true); do total=$((total + $(tree_rss "$child"))); done
  echo "$total"
}

echo "run  window_ms  first_paint_ms  pss_mib  rss_mib"
for run in $(seq "$runs"); do
  home="$work/home-$run"
  mkdir -p "$home"
  sync
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  start=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" \
    TESSALINE_PIPE="@tessaline-bench-$$" ProgramData="$home/programdata" "$exe" >/dev/null 2>&1 &
  vpn=$!
  window_ms=""
  paint_ms=""
  for _ in $(seq 600); do
    if [[ -z "$window_ms" ]] && xdotool search --onlyvisible --name '^Tessaline$' >/dev/null 2>&1; then
      window_ms=$(($(now_ms) - start))
    fi
    if [[ -n "$window_ms" ]]; then
      pixel=$(centre_pixel)
      if [[ -n "$pixel" && "$pixel" != "#000000" ]]; then
        paint_ms=$(($(now_ms) - start))
        break
      fi
    fi
    sleep 0.01
  done
  sleep 2
  pss=$(tree_pss "$vpn")
  rss=$(tree_rss "$vpn")
  printf "%3d  %9s  %14s  %7.1f  %7.1f\n" "$run" "${window_ms:-none}" "${paint_ms:-none}" \
    "$(echo "$pss / 1024" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  kill "$vpn" 2>/dev/null || true
  wait "$vpn" 2>/dev/null || true
done
