#!/usr/bin/env bash
# Builds the web app for the panel origin in TESSALINE_PANEL_ORIGIN into <out folder>, or copies the
# same build that another build tree made: builds are kept in build-web-cache/ under a digest of the
# app's sources, its package lock and the origin, so the release, sanitizer and Windows trees of one
# test run build it once. Called by the C++ build (desktop/host/CMakeLists.txt).
set -euo pipefail
out=$1
web=$(cd "$(dirname "$0")/../web" && pwd)
cache=${TESSALINE_WEB_CACHE:-$(dirname "$web")/build-web-cache}
# The files vite reads (what desktop/host/CMakeLists.txt lists as the build's inputs) and the origin.
key=$( {
  printf 'origin %s\n' "${TESSALINE_PANEL_ORIGIN:-}"
  cat "$web/../panel-origin.txt"
  cd "$web"
  { find src public index.html package.json package-lock.json tsconfig*.json ./*.ts -type f 2>/dev/null || true; } |
    LC_ALL=C sort | xargs -d '\n' sha256sum
} | sha256sum | cut -c1-32)
kept="$cache/$key"
if [[ ! -f $kept/index.html ]]; then
  mkdir -p "$cache"
  building=$(mktemp -d "$cache/.building.XXXXXX")
  trap 'rm -rf "$building"' EXIT
  (cd "$web" && "${NPM:-npm}" run build -- --outDir "$building/dist")
  # Another tree may have kept the same build meanwhile: either copy is the same.
  mv -T "$building/dist" "$kept" 2>/dev/null || true
  # Only the newest few builds are kept.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%T@ %p\n' | sort -rn | tail -n +9 |
    cut -d' ' -f2- | xargs -r -d '\n' rm -rf
fi
rm -rf "$out"
cp -a "$kept" "$out"
