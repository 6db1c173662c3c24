#!/usr/bin/env bash
# The start-up benchmark runs its demo panel on the port the build compiled in (after
# `scripts/run.sh --port N` that is not the default one): one warm run without the memory must
# reach the Home screen, which needs the panel's answers.
#
#   tests/run/startup_bench_port.sh [build dir]     (default build; the bench's helpers built:
#                                                    the startup_floor and startup_watch targets)
#
# A check to run by hand, beside tests/run/run_twice.sh: Xvfb and openbox are needed; exit 77
# (skipped) otherwise, or when something answers on the build's port already.
set -euo pipefail

repo=$(realpath "$(dirname "$0")/../..")
build=$(realpath "${1:-$repo/build}")
if ! command -v Xvfb >/dev/null || ! command -v openbox >/dev/null; then echo "no Xvfb or openbox: skipped"; exit 77; fi
[[ -x "$build/bench/startup_watch" && -x "$build/bench/startup_floor" ]] || { echo "the bench's helpers are not built: skipped"; exit 77; }
origin=$(cat "$build/panel-origin.txt")
[[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || { echo "panel origin $origin is not a loopback http origin: skipped"; exit 77; }
port=${BASH_REMATCH[1]}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "port $port answers already: skipped"; exit 77; fi

table=$(MEMORY=0 CACHE=warm "$repo/desktop/app/bench/startup_bench.sh" "$build" 1 2>/dev/null)
echo "$table"
# The run's row: run, cache, floor window, floor text, window, paint, home, ratio.
home=$(awk '$1 == "1" {print $7}' <<<"$table")
[[ "$home" =~ ^[0-9]+$ ]] || { echo "FAIL: no Home screen with the build's panel origin $origin (home: ${home:-none})" >&2; exit 1; }
echo "startup bench port: ok (Home after $home ms, panel on port $port)"
