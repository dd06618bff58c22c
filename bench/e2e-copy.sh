#!/usr/bin/env bash
# End-to-end copy timing: `kvxdisc copy` of a simulated DVD-ROM (unthrottled) against
# `7z x -tudf` of the same image, for discs of many small files. Each comparison runs as
# alternating pairs after a warm-up, built and run outside the source tree, and prints the
# median ratio (kvxdisc / 7z) of wall and CPU time with its spread (lowest and highest pair).
#
#   bench/e2e-copy.sh [--out DIR] [PAIRS]
#     --out DIR  the folder (on a disk) the discs are made in and both sides unpack into: a new
#                folder below it, removed at the end (default KVX_BENCH_WORK, else one under
#                $TMPDIR)
#     PAIRS      pairs per comparison (default 7)
#   KVX_BENCH_BUILD  build folder (default ~/.cache/kvxdisc/bench-build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out_base=
if [ "${1:-}" = "--out" ]; then
  out_base=${2:?--out needs a folder}
  shift 2
fi
pairs=${1:-7}
build=${KVX_BENCH_BUILD:-${XDG_CACHE_HOME:-$HOME/.cache}/kvxdisc/bench-build}

command -v 7z >/dev/null || { echo "7z is needed (p7zip-full)" >&2; exit 1; }
command -v genisoimage >/dev/null || { echo "genisoimage is needed" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKVX_TESTS=OFF -DKVX_BENCH=OFF >/dev/null
cmake --build "$build" --target kvxdisc_cli kvxsim_modules >/dev/null
bin=$build/bin

if [ -n "$out_base" ]; then
  mkdir -p "$out_base"
  work=$(mktemp -d "$out_base/kvxdisc-e2e-copy-XXXXXX")
  trap 'rm -rf "$work"' EXIT
elif [ -n "${KVX_BENCH_WORK:-}" ]; then
  work=$KVX_BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# name: a source tree, its image and a simulated drive serving it.
make_disc() {  # name generator
  local name=$1
  rm -rf "$work/$name.src"
  mkdir -p "$work/$name.src"
  "$2" "$work/$name.src"
  genisoimage -quiet -udf -o "$work/$name.iso" "$work/$name.src" 2>/dev/null
  cat > "$work/$name.json" <<JSON
{ "drive": { "kind": "dvd-reader" },
  "medium": { "type": "dvd-rom", "tracks": [ { "mode": "mode1", "content": { "iso": "$name.iso" } } ] } }
JSON
}
small_files() {  # 2,000 files of 1 to 16 KiB in 20 folders
  for d in $(seq 1 20); do
    mkdir -p "$1/dir$d"
    for f in $(seq 1 100); do head -c $(((d * 100 + f) % 16 * 1024 + 1024)) /dev/urandom > "$1/dir$d/f$f.bin"; done
  done
}
one_folder() {  # 3,000 files of 2 KiB in one folder
  mkdir -p "$1/all"
  for f in $(seq 1 3000); do head -c 2048 /dev/urandom > "$1/all/file$f.dat"; done
}

# Wall and CPU (user + system) seconds of one run, on one line, to the millisecond.
measure() {
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" >/dev/null 2>&1; } 2> "$work/time.txt"
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time.txt"
}
run_7z() { rm -rf "$work/out"; measure 7z x -y -tudf "-o$work/out" "$work/$1.iso"; }
run_kvx() { rm -rf "$work/out"; measure "$bin/kvxdisc" copy --no-log --sim "$work/$1.json" "$work/out"; }

median_spread() {  # numbers on stdin: median, lowest, highest
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                  printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}

compare() {  # name title
  local name=$1 i a b
  run_7z "$name" >/dev/null; run_kvx "$name" >/dev/null  # warm-up: caches, page tables
  # The copy must be what 7z extracts.
  rm -rf "$work/out" "$work/out7z"
  7z x -y -tudf "-o$work/out7z" "$work/$name.iso" >/dev/null
  "$bin/kvxdisc" copy --no-log --sim "$work/$name.json" "$work/out" >/dev/null 2>&1
  diff -r "$work/out7z" "$work/out" >/dev/null || { echo "$name: the copy differs from 7z's" >&2; exit 1; }
  : > "$work/wall.txt"; : > "$work/cpu.txt"; : > "$work/abs.txt"
  for i in $(seq 1 "$pairs"); do
    # Alternating pairs: the order flips from pair to pair.
    if ((i % 2)); then
      a=$(run_7z "$name"); b=$(run_kvx "$name")
    else
      b=$(run_kvx "$name"); a=$(run_7z "$name")
    fi
    awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " ");
      printf "%.4f\n", y[1] / (x[1] > 0 ? x[1] : 0.001) }' >> "$work/wall.txt"
    awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " ");
      printf "%.4f\n", y[2] / (x[2] > 0 ? x[2] : 0.001) }' >> "$work/cpu.txt"
    echo "$a $b" >> "$work/abs.txt"
  done
  printf '%-38s wall %s x 7z   cpu %s x 7z   (7z %ss, kvxdisc %ss wall, medians)\n' "$2" \
    "$(median_spread < "$work/wall.txt")" "$(median_spread < "$work/cpu.txt")" \
    "$(awk '{ print $1 }' "$work/abs.txt" | median_spread | cut -d' ' -f1)" \
    "$(awk '{ print $3 }' "$work/abs.txt" | median_spread | cut -d' ' -f1)"
}

make_disc small small_files
make_disc folder one_folder
echo "kvxdisc copy against 7z x -tudf, $pairs alternating pairs after a warm-up (median, spread)"
compare small "2,000 small files in 20 folders"
compare folder "3,000 files in one folder"
