#!/usr/bin/env bash
# Runs the kvxdisc command-line program, building it first (release preset) when needed.
# With no drive named, the program reads from its built-in simulated disc.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$top"
  ./scripts/setup.sh >/dev/null
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target kvxdisc_cli kvxsim_modules >/dev/null
)
exec "$top/build/release/bin/kvxdisc" "$@"
