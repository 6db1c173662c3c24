#!/usr/bin/env bash
# Installs and builds everything, then runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/bin/tessaline-tunneld run
