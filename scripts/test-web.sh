#!/usr/bin/env bash
# Web interface tests: type check, lint (ESLint with the Vue rules), unit tests (Vitest) and browser tests (Chromium on loopback).
set -euo pipefail
cd "$(dirname "$0")/../web"
# The type check and the lint each keep about one core busy and read only the sources: they run
# side by side, and their outputs are shown one after the other.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
npm run --silent typecheck >"$out/typecheck" 2>&1 &
typecheck=$!
lint_status=0
npm run --silent lint >"$out/lint" 2>&1 || lint_status=$?
typecheck_status=0
wait "$typecheck" || typecheck_status=$?
cat "$out/typecheck" "$out/lint"
((typecheck_status == 0)) || echo "web: the type check failed"
((lint_status == 0)) || echo "web: the lint failed"
((typecheck_status == 0 && lint_status == 0)) || exit 1
npm test
npm run e2e
