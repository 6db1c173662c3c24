#!/usr/bin/env bash
# Web interface tests: type check, lint (ESLint with the Vue rules), unit tests (Vitest) and browser tests (Chromium on loopback).
set -euo pipefail
cd "$(dirname "$0")/../web"
npm run --silent typecheck
npm run --silent lint
npm test
npm run e2e
