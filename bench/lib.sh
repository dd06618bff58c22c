# Shared by the end-to-end benchmarks: an optimised build out of the source tree, timing of one
# command (wall, CPU, peak RSS), and comparisons run as alternating pairs after a warm-up that
# print the median ratio and its spread. Sourced, not run.
#
# Every script that sources this takes, before its own arguments:
#   --out DIR        the folder whose file system the measured commands write to (default the
#                    benchmark's build folder below KVX_BENCH_ROOT). A disk's file system, not
#                    memory: how the image is written (block sizes, alignment) costs there, and
#                    /dev/shm would hide it.
# Environment:
#   KVX_BENCH_ROOT   scratch folder (default /tmp/kvxdisc-bench): build/ and data/ below it
#   KVX_BENCH_PAIRS  measured pairs per comparison (default 5), after one warm-up pair
set -euo pipefail

bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_root=${KVX_BENCH_ROOT:-/tmp/kvxdisc-bench}
bench_build=$bench_root/build
bench_data=$bench_root/data
bench_pairs=${KVX_BENCH_PAIRS:-5}
mkdir -p "$bench_build" "$bench_data"
bin=$bench_build/bin
# Sourced without arguments, this shifts the calling script's own.
bench_out_base=$bench_build
if [ "${1:-}" = "--out" ]; then
  [ -n "${2:-}" ] || { echo "--out needs a folder" >&2; exit 2; }
  bench_out_base=$2
  shift 2
fi
mkdir -p "$bench_out_base"
bench_out=$(cd "$bench_out_base" && pwd)/kvxdisc-bench-out-$$
echo "writing to $bench_out ($(df -PT "$bench_out_base" | awk 'NR == 2 { print $2 }'))"
mkdir -p "$bench_out"
trap 'rm -rf "$bench_out"' EXIT

# Release build of the CLI, the simulator and the benchmark programs, away from the sources.
bench_build_tools() {
  if [ ! -f "$bench_build/build.ninja" ]; then
    cmake -S "$bench_top" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVX_TESTS=OFF \
      >/dev/null
  fi
  cmake --build "$bench_build" -j "${KVX_BENCH_JOBS:-4}" --target kvxdisc_cli kvxsim_modules "$@" >/dev/null
}

# Runs a command (output discarded) and sets t_wall, t_cpu (user + system, seconds) and t_rss
# (peak resident set, KiB), measured to the microsecond (measure.py).
bench_time() {
  local line
  line=$(python3 "$bench_top/bench/measure.py" "$@") || {
    echo "benchmark command failed: $*" >&2
    return 1
  }
  read -r t_wall t_cpu t_rss <<<"$line"
}

# median and spread of the numbers on standard input: "median (min-max)", with $1 decimals
# (default 2).
bench_median() {
  sort -g | awk -v d="${1:-2}" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    f = "%." d "f (%." d "f-%." d "f)"
    printf f, m, v[1], v[NR] }'
}

# An empty folder for the next measured command, with the file system's earlier writes on disk:
# no run pays for the write-back of the one before it.
bench_fresh() {  # folder
  rm -rf "$1"
  mkdir -p "$1"
  sync -f "$1"
}

bench_peak_rss_kib=0
bench_results=()

# compare LABEL GOAL SUBJECT REFERENCE: SUBJECT and REFERENCE are shell functions that run one
# measured command each through bench_time (and may clean up before it). Runs one warm-up pair,
# then bench_pairs pairs, the order flipping from pair to pair, and prints the median ratio of
# SUBJECT to REFERENCE in wall and CPU time with its spread, the ratio of the two sides' fastest
# wall times ("best": on a shared machine the other users' load only ever slows a run down, so
# this one says what the code costs where the pairs scatter), the subject's peak RSS, and the goal
# (a ratio, or "-") on the medians.
compare() {
  local label=$1 goal=$2 subject=$3 reference=$4
  local walls=() cpus=() rss=0 i sw sc rw rc bestS="" bestR=""
  "$subject"; "$reference"  # warm-up: page cache, binaries
  for ((i = 0; i < bench_pairs; i++)); do
    if ((i % 2 == 0)); then
      "$subject"; sw=$t_wall sc=$t_cpu; ((t_rss > rss)) && rss=$t_rss
      "$reference"; rw=$t_wall rc=$t_cpu
    else
      "$reference"; rw=$t_wall rc=$t_cpu
      "$subject"; sw=$t_wall sc=$t_cpu; ((t_rss > rss)) && rss=$t_rss
    fi
    bestS=$(awk -v a="$sw" -v m="$bestS" 'BEGIN { print (m == "" || a < m) ? a : m }')
    bestR=$(awk -v a="$rw" -v m="$bestR" 'BEGIN { print (m == "" || a < m) ? a : m }')
    walls+=("$(awk -v a="$sw" -v b="$rw" 'BEGIN { printf "%.4f", a / (b > 0.000001 ? b : 0.000001) }')")
    cpus+=("$(awk -v a="$sc" -v b="$rc" 'BEGIN { printf "%.4f", a / (b > 0.000001 ? b : 0.000001) }')")
  done
  ((rss > bench_peak_rss_kib)) && bench_peak_rss_kib=$rss
  local wall cpu verdict="-"
  wall=$(printf '%s\n' "${walls[@]}" | bench_median)
  cpu=$(printf '%s\n' "${cpus[@]}" | bench_median)
  if [ "$goal" != "-" ]; then
    verdict=$(awk -v w="${wall%% *}" -v c="${cpu%% *}" -v g="$goal" \
      'BEGIN { print (w <= g && c <= g) ? "met" : "MISSED" }')
    verdict="<= $goal: $verdict"
  fi
  local row
  local best
  best=$(awk -v a="$bestS" -v b="$bestR" 'BEGIN { printf "%.2f", a / (b > 0.000001 ? b : 0.000001) }')
  row=$(printf '%-48s wall %-18s cpu %-18s best %-5s rss %5.1f MiB  %s' "$label" "$wall" "$cpu" \
    "$best" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$verdict")
  echo "$row"
  bench_results+=("$row")
}

# Random bytes, made once and kept in the data folder between runs.
bench_random_file() {  # path bytes
  if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" != "$2" ]; then
    head -c "$2" /dev/urandom > "$1.part" && mv "$1.part" "$1"
    sync
  fi
}

# The highest peak RSS of the subjects above against a goal in MiB (default 16).
bench_rss_line() {
  local goal=${1:-16}
  local mib
  mib=$(awk -v k="$bench_peak_rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
  printf 'peak RSS of the reads/copies above: %s MiB (goal <= %d MiB: %s)\n' "$mib" "$goal" \
    "$(awk -v m="$mib" -v g="$goal" 'BEGIN { print m <= g ? "met" : "MISSED" }')"
}
