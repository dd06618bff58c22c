#!/usr/bin/env bash
# End-to-end DVD burn timing: the CLI burns an ISO of random data onto a blank DVD+R (or another
# DVD medium) in a simulated burner that writes at a real speed (16x by default: 10,820 sectors
# a second), then once more onto an unthrottled one. Prints the writing time next to the
# drive's own time (the sectors at its speed), the set-up, the underrun lines of the log, the
# ring's lowest fill while the image was still being read, and the peak RSS of the process.
# Figures of one run, not pass/fail. The simulated drive runs inside the same process, so the
# RSS counts it too (its recorded frames go to a scratch file and its command log is bounded).
#
#   bench/e2e-dvdburn.sh [SIZE_MB] [SECTORS_PER_SECOND] [MEDIUM]
#     SIZE_MB             size of the image (default 4096)
#     SECTORS_PER_SECOND  the real-speed burner (default 10820: 16 x 1385 kB/s)
#     MEDIUM              sim medium type (default dvd+r; dvd-r, dvd+r-dl, dvd+rw, ...)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-4096}
speed=${2:-10820}
medium=${3:-dvd+r}
bin=$top/build/release/bin

(
  cd "$top"
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build --preset release -j6 --target kvxdisc_cli kvxsim_modules >/dev/null
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sectors=$((size_mb * 512))
head -c $((sectors * 2048)) /dev/urandom > "$work/disc.iso"

describe() {  # name sectors-per-second
  cat > "$work/$1.json" <<JSON
{ "drive": { "kind": "burner", "sectorsPerSecond": $2 }, "medium": { "type": "$medium", "state": "blank" } }
JSON
}
describe realspeed "$speed"
describe unthrottled 0

burn() {  # name: runs the burn, leaves its output in $work/name.out
  (cd "$work" && KVXDISC_DRIVE_C="$work" /usr/bin/time -f 'peak-rss-kib %M' \
      "$bin/kvxdisc" burn --sim "$1.json" disc.iso >"$1.out" 2>"$1.err") || {
    cat "$work/$1.out" "$work/$1.err" >&2
    exit 1
  }
  grep -q '^result: burned$' "$work/$1.out" || { cat "$work/$1.out" >&2; exit 1; }
}

sync
burn realspeed
burn unthrottled
calc() { awk "BEGIN { print $1 }"; }
t_real=$(sed -n 's/^time: .*writing \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_total=$(sed -n 's/^time: \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_setup=$(sed -n 's/^time: [0-9.]* s (set-up \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_fast=$(sed -n 's/^time: .*writing \([0-9.]*\) s.*/\1/p' "$work/unthrottled.out")
t_ideal=$(calc "$sectors / $speed")
rss_real=$(sed -n 's/^peak-rss-kib //p' "$work/realspeed.err")
rss_fast=$(sed -n 's/^peak-rss-kib //p' "$work/unthrottled.err")

echo "burn of a ${size_mb} MB ISO ($sectors sectors) onto a simulated blank $medium"
printf '%-48s %8.2f s  (%+.2f%% against the drive alone)\n' "writing at $speed sectors/s (with the close)" "$t_real" \
  "$(calc "($t_real - $t_ideal) * 100 / $t_ideal")"
printf '%-48s %8.2f s\n' "  that drive's own time" "$t_ideal"
printf '%-48s %8.2f s\n' "  set-up (image, drive, page, speeds, ring)" "$t_setup"
printf '%-48s %8.2f s\n' "  in all" "$t_total"
printf '%-48s %8s\n' "  underrun lines in the log" "$(sed -n 's/^underruns: //p' "$work/realspeed.out")"
printf '%-48s %8s\n' "  ring's lowest fill while reading" "$(sed -n 's/^ring: lowest fill \([0-9]*%\).*/\1/p' "$work/realspeed.out")"
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_real / 1024")"
printf '%-48s %8.2f s  (%.0f sectors/s)\n' "writing, unthrottled drive" "$t_fast" "$(calc "$sectors / $t_fast")"
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_fast / 1024")"
