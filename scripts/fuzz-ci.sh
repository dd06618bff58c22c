#!/usr/bin/env bash
# Builds the fuzz preset and runs every target for a fixed number of inputs, starting from its
# committed corpus (fuzz/corpus/<target>: seeds and every reproducer found so far, each replayed
# first). The seed is fixed, so a run is repeatable; set KVX_FUZZ_SEED to explore elsewhere, and
# KVX_FUZZ_SCALE to run a multiple of the inputs. New inputs go to a scratch folder, never into
# the source tree; a crash leaves its reproducer in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# Inputs per target, chosen so that each runs for about 20 s on one core of a CI machine.
declare -A runs=([cue]=100000 [image_plan]=30000 [drive_answers]=30000 [iso_info]=100000 [mds]=200000 [nrg]=100000 [udf]=15000)
declare -A options=([udf]="-dict=fuzz/udf.dict -max_len=262144")
scale=${KVX_FUZZ_SCALE:-1}
seed=${KVX_FUZZ_SEED:-1}

# The targets write every input to a file: keep that in memory where the machine allows.
if [ -d /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts
targets=()
for binary in build/fuzz/bin/fuzz_*; do
  name=${binary##*/fuzz_}
  if [ ! -d "fuzz/corpus/$name" ] || [ -z "${runs[$name]:-}" ]; then
    echo "fuzz: $name has no committed corpus or no input count here" >&2
    exit 1
  fi
  targets+=("$name")
done

mkdir -p "$work/scratch"
export KVX_FUZZ_SCRATCH=$work/scratch

run() {
  local name=$1
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086
  if build/fuzz/bin/fuzz_"$name" -runs=$((runs[$name] * scale)) -seed="$seed" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="build/fuzz/artifacts/$name-" ${options[$name]:-} \
      "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$work/$name.log" | tail -1)"
  else
    echo "fuzz: $name FAILED" >&2
    tail -n 60 "$work/$name.log" >&2
    touch "$work/$name.failed"
  fi
}

# As many targets at once as there are cores.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run "$name" &
done
wait
status=0
for name in "${targets[@]}"; do
  [ ! -e "$work/$name.failed" ] || status=1
done
if [ -n "$(ls -A "$work/scratch")" ]; then
  echo "fuzz: a target left its scratch folder behind: $(ls "$work/scratch")" >&2
  status=1
fi
exit $status
