#!/usr/bin/env bash
# Builds the release preset (optimised, as the benchmarks run) with its tests and runs the whole
# suite on it: optimised code shows faults that the debug build hides.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release "$@"
