#!/usr/bin/env bash
# Installs and builds everything, then runs the desktop program beside the local demo panel
# (the panel origin the default build points at). Without a display it runs on a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

node tests/panel/server.mjs --demo &
panel=$!
trap 'kill "$panel" 2>/dev/null || true' EXIT

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  build/bin/tessaline-vpn
else
  xvfb-run -a build/bin/tessaline-vpn
fi
