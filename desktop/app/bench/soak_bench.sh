#!/usr/bin/env bash
# The real window's memory while connected: tessaline-vpn on a private Xvfb display beside the
# stand-in panel and the tunnel service with the stand-in WireGuard tools, as the window tests
# run it. Connects, then keeps the traffic totals growing so every stats event carries new
# numbers, and samples the web process (and the whole program) once a minute. Prints each
# sample, then the start, end and growth after the first minute.
# Usage: soak_bench.sh [build dir] [minutes] [stats period ms]
# The tunnel service sends stats every 3 s; a shorter period packs more events into a minute.
# PSS moves by tens of MiB as other WebKit processes on the machine start and end (library pages
# become shared or private); the anonymous part does not, so it is the figure to compare.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:-build}")
minutes=${2:-10}
period=${3:-250}
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/bench/soak"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 1; }

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
start_panel
start_display

export ProgramData="$work/programdata" TESSALINE_PIPE="@tessaline-soak-$$"
export TESSALINE_STANDIN_DIR="$work/standins" TESSALINE_SERVICES_DIR="$work/services"
export TESSALINE_TIMINGS="stats_period=$period"
mkdir -p "$ProgramData" "$TESSALINE_STANDIN_DIR"
scenario() { printf 'handshake=now\nrx=%s\ntx=%s\n' "$1" "$2" >"$TESSALINE_STANDIN_DIR/scenario.tmp" && mv "$TESSALINE_STANDIN_DIR/scenario.tmp" "$TESSALINE_STANDIN_DIR/scenario"; }
scenario 0 0
start_window

wait_for "the regions" 90 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
sleep 1
click $TOGGLE_X $TOGGLE_Y
wait_for "Connected" 60 track_on "$GREEN"

# Traffic that never repeats, so no two stats events carry the same text.
(
  step=0
  while :; do
    step=$((step + 1))
    scenario $((step * 1234567)) $((step * 345678))
    sleep 0.1
  done
) &
pids+=($!)

web_pid() { pgrep -P "$vpn" -f WebKitWebProcess | head -n1; }
kib() { awk -v key="^$2:" '$0 ~ key {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid" || true); do tree_pids "$child"; done
}
tree_pss() {
  local total=0 pid
  for pid in $(tree_pids "$vpn"); do total=$((total + $(kib "$pid" Pss))); done
  echo "$total"
}
mib() { echo "scale=1; $1 / 1024" | bc; }

web=$(web_pid)
[[ -n "$web" ]] || fail "no web process"
echo "stats every $period ms; MiB per sample"
echo "minute  web_pss  web_anon  program_total_pss"
samples=()
for minute in $(seq 0 "$minutes"); do
  ((minute == 0)) || sleep 60
  track_on "$GREEN" || fail "not connected any more at minute $minute"
  pss=$(kib "$web" Pss) anon=$(kib "$web" Anonymous) total=$(tree_pss)
  samples+=("$pss $anon $total")
  printf "%6d  %7s  %8s  %17s\n" "$minute" "$(mib "$pss")" "$(mib "$anon")" "$(mib "$total")"
done
shot end
read -r first_pss first_anon first_total <<<"${samples[1]:-${samples[0]}}"
read -r last_pss last_anon last_total <<<"${samples[-1]}"
echo "after the first minute: web PSS $(mib "$first_pss") -> $(mib "$last_pss") MiB ($(mib $((last_pss - first_pss))))," \
  "web anonymous $(mib "$first_anon") -> $(mib "$last_anon") MiB ($(mib $((last_anon - first_anon))))," \
  "program $(mib "$first_total") -> $(mib "$last_total") MiB ($(mib $((last_total - first_total))))"
