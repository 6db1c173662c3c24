#!/usr/bin/env bash
# The real window's memory over time: tessaline-vpn on a private Xvfb display beside the stand-in
# panel and the tunnel service with the stand-in WireGuard tools, as the window tests run it.
#
# Usage: soak_bench.sh [build dir] [minutes] [stats period ms]
#   Connected: connects, then keeps the traffic totals growing so every stats event carries new
#   numbers (the tunnel service sends stats every 3 s; a shorter period packs more events into a
#   minute), and samples once a minute.
# Usage: soak_bench.sh --use [build dir] [minutes] [warm-up minutes]
#   Ordinary use: each minute the switch is clicked (a connect, then a disconnect the next
#   minute), then one screen is visited in turn (the help desk; the menu and from it the
#   settings; the plans) and the page goes back to Home. The figure is the anonymous memory
#   summed over the program and its child processes (web, network and tunnel service), after
#   the warm-up (default 3 minutes: each screen once) and at the end.
#   Each process is also shown on its own (program, web, network, tunnel service), so a growth
#   can be put down to one of them.
#   For bisecting: SOAK_SCREENS (default "help menu plans"; empty for none), SOAK_TOGGLE=0 (no
#   clicks on the switch), SOAK_STEP (seconds per step, default 60).
#   For amplifying one screen's share: SOAK_STEP=0 and SOAK_DWELL (seconds on each screen, default
#   3) make hundreds of visits quick; the end line gives the growth per step over the second half
#   (least squares), where an allocator's plateau has flattened and a retention per visit has not.
#   SOAK_HELP_IMAGES=N posts N help desk messages with a screenshot as the account before the
#   first step, so each help desk visit lists them and fetches their images.
#
# Each sample is printed, then the start, end and growth. PSS moves by tens of MiB as other WebKit
# processes on the machine start and end (library pages become shared or private); the anonymous
# part does not, so it is the figure to compare.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

mode=connected
if [[ "${1:-}" == "--use" ]]; then
  mode=use
  shift
fi
build=$(realpath "${1:-build}")
minutes=${2:-10}
if [[ $mode == use ]]; then
  warmup=${3:-3}
  period=3000
  step_seconds=${SOAK_STEP:-60}
  read -r -a screens <<<"${SOAK_SCREENS-help menu plans}"
else
  period=${3:-250}
fi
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

web_pid() { pgrep -P "$vpn" -f WebKitWebProcess | head -n1; }
kib() { awk -v key="^$2:" '$0 ~ key {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid" || true); do tree_pids "$child"; done
}
tree_sum() { # smaps_rollup field
  local total=0 pid
  for pid in $(tree_pids "$vpn"); do total=$((total + $(kib "$pid" "$1"))); done
  echo "$total"
}
mib() { echo "scale=1; $1 / 1024" | bc; }
# Anonymous KiB of the program, its web process, its network process and its tunnel service
# (each summed with its own children), then of the whole tree.
process_parts() {
  local program web_part=0 network=0 service=0 pid child total
  program=$(kib "$vpn" Anonymous)
  for pid in $(pgrep -P "$vpn" || true); do
    total=0
    for child in $(tree_pids "$pid"); do total=$((total + $(kib "$child" Anonymous))); done
    case $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
      *WebKitWebProcess*) web_part=$((web_part + total)) ;;
      *WebKitNetworkProcess*) network=$((network + total)) ;;
      *) service=$((service + total)) ;;
    esac
  done
  echo "$program $web_part $network $service $(tree_sum Anonymous)"
}

web=$(web_pid)
[[ -n "$web" ]] || fail "no web process"

# --- ordinary use
# Page points: the help desk button, the menu button and the plan header on Home's top row; the
# back button of the help desk and settings screens and the plans screen's home button; the
# menu's Settings row.
HELP_X=80 HELP_Y=70 MENU_X=323 MENU_Y=70 PLAN_X=200 PLAN_Y=70 BACK_X=30 BACK_Y=64 SETTINGS_X=188 SETTINGS_Y=178
# the help desk button's background, plain or under the pointer
on_home() {
  local colour
  colour=$(pixel 40 60)
  near "$colour" '#EEF2FF' || near "$colour" '#E0E7FF'
}
off_home() { ! on_home; }
visit() { # screen
  case $1 in
    help) click $HELP_X $HELP_Y ;;
    menu)
      click $MENU_X $MENU_Y
      sleep 1
      click $SETTINGS_X $SETTINGS_Y
      ;;
    plans) click $PLAN_X $PLAN_Y ;;
    *) fail "no screen $1" ;;
  esac
  wait_for "the $1 screen" 20 off_home
  sleep "${SOAK_DWELL:-3}"
  ((visits++ < ${#screens[@]})) && shot "$1"
  click $BACK_X $BACK_Y
  wait_for "Home after the $1 screen" 20 on_home
}
toggle() {
  if track_on "$GREEN"; then
    click $TOGGLE_X $TOGGLE_Y
    wait_for "Disconnected" 60 track_off "$GREY"
  else
    click $TOGGLE_X $TOGGLE_Y
    wait_for "Connected" 60 track_on "$GREEN"
  fi
}

# Messages with a screenshot in the account's help desk thread, sent as the account (its token
# taken from the panel's record of the page's requests).
post_help_images() { # count
  local token jpeg i
  token=$(logged '/client-portal/support/*' 'headers.authorization' | tr ',' '\n' | grep -m1 -o 'Bearer [^"]*')
  [[ -n "$token" ]] || fail "no token in the panel's records"
  jpeg=$(convert -size 320x200 xc:'#4F46E5' -quality 80 jpg:- | base64 -w0)
  for i in $(seq "$1"); do
    printf '{"subject":"Soak","message":"screenshot %s","image":{"data_base64":"%s"}}' "$i" "$jpeg" >"$work/help-image.json"
    node -e 'const [url, token, file] = process.argv.slice(1);
      fetch(url, { method: "POST", headers: { authorization: token, "content-type": "application/json" }, body: require("fs").readFileSync(file) })
        .then((r) => { if (!r.ok) { console.error("help desk message: HTTP " + r.status); process.exit(1); } })' \
      "$origin/client-portal/support/$( ((i == 1)) && echo send || echo "$thread/reply")" "$token" "$work/help-image.json" ||
      fail "could not post a help desk message"
    ((i > 1)) || thread=$(node -e 'fetch(process.argv[1], { headers: { authorization: process.argv[2] } }).then((r) => r.json()).then((l) => console.log(l[0].id))' \
      "$origin/client-portal/support/messages" "$token")
  done
}

if [[ $mode == use ]]; then
  wait_for "Home" 20 on_home
  ((${SOAK_HELP_IMAGES:-0} > 0)) && post_help_images "$SOAK_HELP_IMAGES"
  echo "ordinary use: a step every $step_seconds s (switch: ${SOAK_TOGGLE:-1}, screens: ${screens[*]:-none}); MiB per sample"
  echo "step  program  web  network  service  all (anonymous MiB)"
  visits=0
  samples=() parts=()
  for step in $(seq 0 "$minutes"); do
    if ((step > 0)); then
      started=$SECONDS
      [[ "${SOAK_TOGGLE:-1}" == 0 ]] || toggle
      ((${#screens[@]})) && visit "${screens[$(((step - 1) % ${#screens[@]}))]}"
      rest=$((step_seconds - (SECONDS - started)))
      ((rest > 0)) && sleep "$rest"
    fi
    read -r p_program p_web p_network p_service anon <<<"$(process_parts)"
    samples+=("$anon") parts+=("$p_program $p_web $p_network $p_service")
    printf "%4d  %7s  %5s  %7s  %7s  %5s\n" "$step" "$(mib "$p_program")" "$(mib "$p_web")" "$(mib "$p_network")" \
      "$(mib "$p_service")" "$(mib "$anon")"
  done
  shot end
  ((warmup <= minutes)) || warmup=0
  first=${samples[warmup]} last=${samples[-1]}
  echo "program anonymous (program and children): start $(mib "${samples[0]}") MiB, after the warm-up ($warmup steps)" \
    "$(mib "$first") MiB, after $minutes steps $(mib "$last") MiB; growth after the warm-up $(mib $((last - first))) MiB"
  read -r a_program a_web a_network a_service <<<"${parts[warmup]}"
  read -r b_program b_web b_network b_service <<<"${parts[-1]}"
  echo "growth after the warm-up per process: program $(mib $((b_program - a_program))), web $(mib $((b_web - a_web)))," \
    "network $(mib $((b_network - a_network))), tunnel service $(mib $((b_service - a_service))) MiB"
  half=$(((minutes + 1) / 2))
  for column in 1 2 5; do
    printf '%s\n' "${parts[@]:half}" | paste -d' ' - <(printf '%s\n' "${samples[@]:half}") |
      awk -v c=$column '{ x = NR; y = $c; n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
        END { if (n > 1) printf "%s", (n * sxy - sx * sy) / (n * sxx - sx * sx) }' >"$work/slope.$column"
  done
  echo "growth per step over steps $half-$minutes (least squares): program $(cat "$work/slope.1") KiB," \
    "web $(cat "$work/slope.2") KiB, all $(cat "$work/slope.5") KiB"
  exit 0
fi

# --- connected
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

echo "stats every $period ms; MiB per sample"
echo "minute  web_pss  web_anon  program_total_pss"
samples=()
for minute in $(seq 0 "$minutes"); do
  ((minute == 0)) || sleep 60
  track_on "$GREEN" || fail "not connected any more at minute $minute"
  pss=$(kib "$web" Pss) anon=$(kib "$web" Anonymous) total=$(tree_sum Pss)
  samples+=("$pss $anon $total")
  printf "%6d  %7s  %8s  %17s\n" "$minute" "$(mib "$pss")" "$(mib "$anon")" "$(mib "$total")"
done
shot end
read -r first_pss first_anon first_total <<<"${samples[1]:-${samples[0]}}"
read -r last_pss last_anon last_total <<<"${samples[-1]}"
echo "after the first minute: web PSS $(mib "$first_pss") -> $(mib "$last_pss") MiB ($(mib $((last_pss - first_pss))))," \
  "web anonymous $(mib "$first_anon") -> $(mib "$last_anon") MiB ($(mib $((last_anon - first_anon))))," \
  "program $(mib "$first_total") -> $(mib "$last_total") MiB ($(mib $((last_total - first_total))))"
