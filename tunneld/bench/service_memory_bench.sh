#!/usr/bin/env bash
# The tunnel service's memory under the use the window's soak makes of it, many times faster:
# tessaline-tunneld in record mode (the stand-in tools, a private ProgramData and socket), traffic
# samples every 20 ms while connected, and drive_service.mjs asking for the status and connecting
# and disconnecting round after round. Prints the anonymous memory every 25 rounds. A benchmark,
# not a test.
#
# Usage: service_memory_bench.sh [build dir] [rounds, default 300]
#   The service gets the caller's environment, so allocator settings can be compared, e.g.
#   MALLOC_ARENA_MAX=1 or GLIBC_TUNABLES=glibc.malloc.tcache_count=0.
#   With HEAPTRACK_OUT=<file> the service runs under heaptrack, which writes <file>.zst.
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-300}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
service=
cleanup() {
  [[ -n "$service" ]] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/standin" "$work/data"
printf 'handshake=now\nrx=100\ntx=200\n' >"$work/standin/scenario"
export ProgramData="$work/data" TESSALINE_PIPE="$work/tunnel.sock" TESSALINE_STANDIN_DIR="$work/standin"
export TESSALINE_SERVICES_DIR="$work/services" TESSALINE_TIMINGS="stats_period=20" NO_COLOR=1
program=("$build/bin/tessaline-tunneld" run)
[[ -n "${HEAPTRACK_OUT:-}" ]] && program=(heaptrack -o "$HEAPTRACK_OUT" "${program[@]}")
"${program[@]}" >"$work/stdout.txt" 2>"$work/stderr.txt" &
service=$!
pid=$service
if [[ -n "${HEAPTRACK_OUT:-}" ]]; then # the service is heaptrack's child
  pid=
  for _ in $(seq 200); do
    pid=$(pgrep -x -P "$service" tessaline-tunne || true)
    [[ -n "$pid" ]] && break
    sleep 0.1
  done
  [[ -n "$pid" ]] || { echo "the service did not start under heaptrack" >&2; exit 1; }
fi
node "$here/drive_service.mjs" "$TESSALINE_PIPE" "$rounds" "$pid"
# A termination signal lets the service end as it does for the system (and heaptrack write its end).
kill -TERM "$pid"
wait "$service" || true
service=
