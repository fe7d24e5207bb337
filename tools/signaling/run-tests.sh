#!/usr/bin/env bash
# Runs the signaling tool's own tests, installing its locked dependencies first when missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [[ ! -d node_modules/ws ]]; then
  # Parallel test runs share this directory: one install at a time.
  exec 9>.npm-ci.lock
  flock 9
  [[ -d node_modules/ws ]] || npm ci --no-audit --no-fund --loglevel=error
  exec 9>&-
fi
exec node --test test/*.test.mjs
