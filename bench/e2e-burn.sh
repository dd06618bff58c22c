#!/usr/bin/env bash
# End-to-end burn timing: the CLI burns an ISO of random data onto a blank medium (a CD-R by
# default) in a simulated burner that writes at a real speed (52x by default), then once more
# onto an unthrottled one. Prints the writing time next to the drive's own time (the sectors,
# on a CD with the 150-frame lead-in gap, at its speed), the set-up, the underrun lines of the
# log, the ring's lowest fill while the image was still being read, and the peak RSS of the
# process. Figures of one run, not pass/fail; the simulated drive runs inside the same process,
# so the RSS counts it too (its recorded frames go to a scratch file, its command log is bounded).
#
#   bench/e2e-burn.sh [SIZE_MB] [SECTORS_PER_SECOND] [MEDIUM]
#     SIZE_MB             size of the image (default 650)
#     SECTORS_PER_SECOND  the real-speed burner (default 3900: 52x, 52 x 75)
#     MEDIUM              sim medium type (default cd-r; cd-rw, dvd-r, dvd+r, dvd+r-dl, ...)
# bench/e2e-dvdburn.sh runs the same with a DVD's defaults.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-650}
speed=${2:-3900}
medium=${3:-cd-r}
bin=$top/build/release/bin
case $medium in
  cd-*) gap=150 ;;  # the frames in front of LBA 0 that a session-at-once burn writes too
  *) gap=0 ;;
esac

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
t_ideal=$(calc "($sectors + $gap) / $speed")
rss_real=$(sed -n 's/^peak-rss-kib //p' "$work/realspeed.err")
rss_fast=$(sed -n 's/^peak-rss-kib //p' "$work/unthrottled.err")

echo "burn of a ${size_mb} MB ISO ($sectors sectors) onto a simulated blank $medium"
printf '%-48s %8.2f s  (%+.2f%% against the drive alone)\n' "writing at $speed sectors/s" "$t_real" \
  "$(calc "($t_real - $t_ideal) * 100 / $t_ideal")"
printf '%-48s %8.2f s\n' "  that drive's own time" "$t_ideal"
printf '%-48s %8.2f s\n' "  set-up (image, drive, write page, ring)" "$t_setup"
printf '%-48s %8.2f s\n' "  in all" "$t_total"
printf '%-48s %8s\n' "  underrun lines in the log" "$(sed -n 's/^underruns: //p' "$work/realspeed.out")"
printf '%-48s %8s\n' "  ring's lowest fill while reading" "$(sed -n 's/^ring: lowest fill \([0-9]*%\).*/\1/p' "$work/realspeed.out")"
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_real / 1024")"
if [ -n "$t_fast" ]; then  # the CLI gives the writing time only for burns of half a second or more
  printf '%-48s %8.2f s  (%.0f sectors/s)\n' "writing, unthrottled drive" "$t_fast" "$(calc "$sectors / $t_fast")"
else
  printf '%-48s %8s\n' "writing, unthrottled drive" "< 0.5 s"
fi
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_fast / 1024")"
