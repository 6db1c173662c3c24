#!/usr/bin/env bash
# What the build decides for the run command, read from a configured Ninja build: the panel origin
# in use is written for the scripts (<build>/panel-origin.txt) and panel-origin.txt is an input of
# the configure step, so an edit of it is never hidden by the cache; the target `tessaline_run`
# builds the programs and stand-ins the run command starts, and no test program.
#   Usage: build_choices_test.sh <build dir>        (exit 77, skipped, for other generators)
set -euo pipefail
build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../..")
[[ -f "$build/build.ninja" ]] || { echo "not a Ninja build: skipped"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

origin=$(sed -n 's/^TESSALINE_PANEL_ORIGIN:STRING=//p' "$build/CMakeCache.txt")
[[ -f "$build/panel-origin.txt" ]] || fail "the build does not write the origin it uses"
used=$(cat "$build/panel-origin.txt")
expected=${origin:-$(tr -d '[:space:]' <"$repo/panel-origin.txt")}
[[ "$used" == "$expected" ]] || fail "the build uses $used, not $expected"
# Read whole first: grep -q ends at the first match, and under pipefail ninja's SIGPIPE would fail it.
inputs=$(ninja -C "$build" -t query build.ninja) || fail "ninja cannot read the build"
grep -qxF -- "    | $repo/panel-origin.txt" <<<"$inputs" ||
  fail "an edit of panel-origin.txt does not configure the build again"

commands=$(ninja -C "$build" -t commands tessaline_run) || fail "no target tessaline_run"
for program in bin/tessaline-vpn bin/tessaline-tunneld bin/vendor/awg/tessaline-awg-tunnel bin/vendor/awg/tunnel.so \
  bin/vendor/wireguard/wireguard bin/vendor/wireguard/wg bin/vendor/awg/awg bin/tools/route bin/tools/netsh bin/tools/powershell; do
  grep -q -- "-o $program\( \|$\)" <<<"$commands" || fail "tessaline_run does not build $program"
done
tests=$(grep -o -- '-o tests/[^ ]*\|-o benchmarks/[^ ]*' <<<"$commands" || true)
[[ -z "$tests" ]] || fail "tessaline_run builds test programs: ${tests//$'\n'/ }"
echo "build choices: ok ($(grep -c -- ' -o ' <<<"$commands") build steps for the run command)"
