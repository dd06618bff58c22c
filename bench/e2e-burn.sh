#!/usr/bin/env bash
# End-to-end burn timing: the CLI burns an image onto a blank medium (a CD-R by default) in a
# simulated burner that writes at a real speed (52x by default), then onto an unthrottled one in
# alternating pairs with `dd bs=1M` of the same image bytes. Prints the writing time next to the
# drive's own time (the sectors, on a CD with the 150-frame lead-in gap, at its speed), the
# set-up, the drive's underruns and the host's ring stalls, the ring's lowest fill while the
# image was still being read, the peak RSS of the process, and the median ratio of the
# unthrottled burn's wall time to dd's with its spread. Figures, not pass/fail; the simulated
# drive runs inside the same process, so the RSS counts it too.
#
#   bench/e2e-burn.sh [SIZE_MB] [SECTORS_PER_SECOND] [MEDIUM] [FORMAT] [FOLDER] [PAIRS]
#     SIZE_MB             user data of the image (default 650)
#     SECTORS_PER_SECOND  the real-speed burner (default 3900: 52x, 52 x 75)
#     MEDIUM              sim medium type (default cd-r; cd-rw, dvd-r, dvd+r, dvd+r-dl, ...)
#     FORMAT              iso (random user data) or cue (a CUE/BIN of raw mode 1 sectors, read
#                         from a simulated CD-ROM); default iso
#     FOLDER              where the image and dd's copy are written (default the build folder, a
#                         disk file system, not /dev/shm)
#     PAIRS               unthrottled burn / dd pairs (default 5)
# bench/e2e-dvdburn.sh runs the same with a DVD's defaults.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-650}
speed=${2:-3900}
medium=${3:-cd-r}
format=${4:-iso}
folder=${5:-$top/build}
pairs=${6:-5}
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

mkdir -p "$folder"
work=$(mktemp -d "$folder/kvxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
sectors=$((size_mb * 512))
case $format in
  iso)
    head -c $((sectors * 2048)) /dev/urandom > "$work/disc.iso"
    image=disc.iso data=disc.iso ;;
  cue)
    cat > "$work/pressed.json" <<JSON
{ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom", "tracks": [ { "length": $sectors, "content": { "pattern": 5 } } ] } }
JSON
    (cd "$work" && KVXDISC_DRIVE_C="$work" "$bin/kvxdisc" read --no-log --quiet --sim pressed.json disc.cue >/dev/null)
    image=disc.cue data=disc.bin ;;
  *) echo "FORMAT: iso or cue" >&2; exit 2 ;;
esac

describe() {  # name sectors-per-second
  cat > "$work/$1.json" <<JSON
{ "drive": { "kind": "burner", "sectorsPerSecond": $2 }, "medium": { "type": "$medium", "state": "blank" } }
JSON
}
describe realspeed "$speed"
describe unthrottled 0

burn() {  # name: runs the burn, leaves its output in $work/name.out
  (cd "$work" && KVXDISC_DRIVE_C="$work" /usr/bin/time -f 'peak-rss-kib %M' \
      "$bin/kvxdisc" burn --sim "$1.json" "$image" >"$1.out" 2>"$1.err") || {
    cat "$work/$1.out" "$work/$1.err" >&2
    exit 1
  }
  grep -q '^result: burned$' "$work/$1.out" || { cat "$work/$1.out" >&2; exit 1; }
}

sync
burn realspeed
burn unthrottled
calc() { awk "BEGIN { print $1 }"; }
now() { date +%s.%N; }
# Alternating pairs, after the warm-up above: the unthrottled burn's wall time, then dd's.
ratios=()
for ((i = 0; i < pairs; i++)); do
  t0=$(now); burn unthrottled; t1=$(now)
  dd if="$work/$data" of="$work/dd.out" bs=1M 2>/dev/null; t2=$(now)
  rm -f "$work/dd.out"
  ratios+=("$(calc "($t1 - $t0) / ($t2 - $t1)")")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
median=$(printf '%s\n' "$sorted" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
lowest=$(printf '%s\n' "$sorted" | head -1)
highest=$(printf '%s\n' "$sorted" | tail -1)
t_real=$(sed -n 's/^time: .*writing \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_total=$(sed -n 's/^time: \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_setup=$(sed -n 's/^time: [0-9.]* s (set-up \([0-9.]*\) s.*/\1/p' "$work/realspeed.out")
t_fast=$(sed -n 's/^time: .*writing \([0-9.]*\) s.*/\1/p' "$work/unthrottled.out")
t_ideal=$(calc "($sectors + $gap) / $speed")
rss_real=$(sed -n 's/^peak-rss-kib //p' "$work/realspeed.err")
rss_fast=$(sed -n 's/^peak-rss-kib //p' "$work/unthrottled.err")

echo "burn of a ${size_mb} MB $format image ($sectors sectors) onto a simulated blank $medium, in $folder"
printf '%-48s %8.2f s  (%+.2f%% against the drive alone)\n' "writing at $speed sectors/s" "$t_real" \
  "$(calc "($t_real - $t_ideal) * 100 / $t_ideal")"
printf '%-48s %8.2f s\n' "  that drive's own time" "$t_ideal"
printf '%-48s %8.2f s\n' "  set-up (image, drive, write page, ring)" "$t_setup"
printf '%-48s %8.2f s\n' "  in all" "$t_total"
printf '%-48s %8s\n' "  underruns (the drive's)" "$(sed -n 's/^underruns: //p' "$work/realspeed.out")"
printf '%-48s %8s\n' "  ring stalls (the host's)" "$(sed -n 's/^ring stalls: //p' "$work/realspeed.out")"
printf '%-48s %8s\n' "  ring's lowest fill while reading" "$(sed -n 's/^ring: lowest fill \([0-9]*%\).*/\1/p' "$work/realspeed.out")"
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_real / 1024")"
if [ -n "$t_fast" ]; then  # the CLI gives the writing time only for burns of half a second or more
  printf '%-48s %8.2f s  (%.0f sectors/s)\n' "writing, unthrottled drive" "$t_fast" "$(calc "$sectors / $t_fast")"
else
  printf '%-48s %8s\n' "writing, unthrottled drive" "< 0.5 s"
fi
printf '%-48s %8.1f MiB\n' "  peak RSS" "$(calc "$rss_fast / 1024")"
printf '%-48s %8.2f   (spread %.2f to %.2f, %d pairs)\n' "unthrottled burn / dd bs=1M, wall time" "$median" "$lowest" \
  "$highest" "$pairs"
