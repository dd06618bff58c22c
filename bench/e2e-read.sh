#!/usr/bin/env bash
# End-to-end read timing: the CLI reads a simulated DVD-ROM backed by an ISO into an image,
# once from an unthrottled drive and once from a drive at a real speed, next to `dd` and `cp`
# of the same ISO. Prints one table; the figures are ratios of one run, not pass/fail.
#
#   bench/e2e-read.sh [SIZE_MB] [SECTORS_PER_SECOND]
#     SIZE_MB             size of the disc (default 256)
#     SECTORS_PER_SECOND  the real-speed drive (default 10820: a 16x DVD, 16 x 1385 kB/s)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-256}
speed=${2:-10820}
bin=$top/build/release/bin

(
  cd "$top"
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build --preset release --target kvxdisc_cli kvxsim_modules >/dev/null
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sectors=$((size_mb * 512))
# Random data: nothing compresses or dedupes, and every misplaced sector would show.
head -c $((sectors * 2048)) /dev/urandom > "$work/disc.iso"

describe() {  # name sectors-per-second
  cat > "$work/$1.json" <<JSON
{ "drive": { "kind": "dvd-reader", "sectorsPerSecond": $2 },
  "medium": { "type": "dvd-rom", "tracks": [ { "mode": "mode1", "content": { "iso": "disc.iso" } } ] } }
JSON
}
describe unthrottled 0
describe realspeed "$speed"

seconds() { # command...: wall time in seconds with millisecond precision
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

sync
t_dd=$(seconds dd if="$work/disc.iso" of="$work/dd.iso" bs=1M)
t_cp=$(seconds cp "$work/disc.iso" "$work/cp.iso")
t_fast=$(seconds "$bin/kvxdisc" read --no-log --sim "$work/unthrottled.json" "$work/fast.iso")
cmp -s "$work/disc.iso" "$work/fast.iso" || { echo "unthrottled read differs from the disc" >&2; exit 1; }
rm -f "$work/fast.iso" "$work/dd.iso" "$work/cp.iso"
t_real=$(seconds "$bin/kvxdisc" read --no-log --sim "$work/realspeed.json" "$work/real.iso")
cmp -s "$work/disc.iso" "$work/real.iso" || { echo "real-speed read differs from the disc" >&2; exit 1; }
calc() { awk "BEGIN { print $1 }"; }
t_ideal=$(calc "$sectors / $speed")

row() { printf '%-34s %8.2f s %9.1f MB/s %7.2f x dd\n' "$1" "$2" "$(calc "$size_mb / $2")" "$(calc "$2 / $t_dd")"; }
echo "read of a ${size_mb} MB DVD-ROM ($sectors sectors)"
row "dd bs=1M" "$t_dd"
row "cp" "$t_cp"
row "kvxdisc read, unthrottled drive" "$t_fast"
row "kvxdisc read, drive at $speed sectors/s" "$t_real"
printf '%-34s %8.2f s  (the drive alone: %.1f%% overhead)\n' "  that drive's own time" "$t_ideal" \
  "$(calc "($t_real - $t_ideal) * 100 / $t_ideal")"
