#!/usr/bin/env bash
# Runs the kvxdisc command-line program, building it first (release preset) when needed.
# With no drive named, the program reads from its built-in simulated disc.
#
# The first run checks the packages, configures and builds, with the build's progress and any
# error on standard error. Later runs only bring the build up to date, silently unless that fails.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
program="$top/build/release/bin/kvxdisc"
targets=(--target kvxdisc_cli kvxsim_modules)
cd "$top"
if [ ! -x "$program" ] || [ ! -f build/release/build.ninja ]; then
  echo "kvxdisc.sh: first run: installing what is missing, then building kvxdisc (a few minutes)" >&2
  ./scripts/setup.sh >&2
  [ -f build/release/build.ninja ] || cmake --preset release >&2
  cmake --build --preset release -j "$(nproc)" "${targets[@]}" >&2
  echo "kvxdisc.sh: built $program" >&2
elif ! log=$(cmake --build --preset release -j "$(nproc)" "${targets[@]}" 2>&1); then
  printf '%s\n' "$log" >&2
  echo "kvxdisc.sh: the build failed (above)" >&2
  exit 1
fi
cd - >/dev/null
exec "$program" "$@"
