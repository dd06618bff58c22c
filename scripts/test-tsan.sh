#!/usr/bin/env bash
# Builds the tsan preset (ThreadSanitizer) and runs the tests of the folders whose code crosses
# threads. The preset's label filter names those folders; only their test programs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
labels=$(grep -o '"label": "^([a-z_|]*)\$"' CMakePresets.json | sed 's/.*(\(.*\)).*/\1/' | tr '|' ' ')
targets=()
for label in $labels; do
  [ -d "tests/$label" ] && targets+=(--target "test_$label")
done
# The sim's C client of its ASPI module is a sim test too (sim/CMakeLists.txt). A test whose
# program is not built here shows as failed, never as passed.
# The sim label holds the C clients: the ASPI one, and the sim run nodes one (run by the CLI).
[[ " $labels " == *" sim "* ]] && targets+=(--target sim_aspi_client --target sim_node_client --target kvxdisc_cli)
if [ ${#targets[@]} -eq 0 ]; then
  echo "test-tsan: no test folder matches the tsan preset's labels" >&2
  exit 1
fi
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" "${targets[@]}"
ctest --preset tsan "$@"
