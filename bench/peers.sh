#!/usr/bin/env bash
# Reads by programs written elsewhere through `kvxdisc sim run` (the preload library and the
# run's socket between the program and the drive) beside kvxdisc's own read of the same disc, as
# median ratios of alternating pairs (see lib.sh); and READ CD at a real speed beside the drive's
# own time. Each pair reads the same sectors of the same disc, and the images are checked equal
# first. The peers send many more, smaller commands than kvxdisc (cdrdao 26 sectors a READ CD),
# so what a command costs between the program and the drive shows here; the counts are printed.
#
#   bench/peers.sh [--out DIR] [CD_MB] [SECTORS_PER_SECOND]
#     CD_MB               the CD-ROM read (default 700)
#     SECTORS_PER_SECOND  the real-speed CD drive (default 3000: 40x)
#   KVX_BENCH_REAL_MB     size of the real-speed disc (default 64)
source "$(dirname "$0")/lib.sh"
cd_mb=${1:-700}
speed=${2:-3000}
real_mb=${KVX_BENCH_REAL_MB:-64}
command -v readom >/dev/null || { echo "readom is not installed (wodim)" >&2; exit 1; }

bench_build_tools
work=$bench_data/peers
mkdir -p "$work"
out=$bench_out/peers

bench_random_file "$work/cd.iso" $((cd_mb * 1024 * 1024))
bench_random_file "$work/real.iso" $((real_mb * 1024 * 1024))
cat > "$work/cd.json" <<JSON
{ "drive": { "kind": "cd-reader" }, "medium": { "type": "cd-rom", "tracks": [ { "content": { "iso": "cd.iso" } } ] } }
JSON
cat > "$work/real.json" <<JSON
{ "drive": { "kind": "cd-reader", "sectorsPerSecond": $speed },
  "medium": { "type": "cd-rom", "tracks": [ { "content": { "iso": "real.iso" } } ] } }
JSON

fresh() { bench_fresh "$out"; }
own_iso() { fresh; bench_time "$bin/kvxdisc" read --no-log --sim "$work/cd.json" "$out/disc.iso"; }
readom_iso() { fresh; bench_time "$bin/kvxdisc" sim run "$work/cd.json" -- readom dev={dev} f="$out/disc.iso"; }
own_cue() { fresh; bench_time "$bin/kvxdisc" read --no-log --sim "$work/cd.json" "$out/disc.cue"; }
cdrdao_raw() {
  fresh
  bench_time "$bin/kvxdisc" sim run "$work/cd.json" -- cdrdao read-cd --read-raw --device {dev} \
    --datafile "$out/disc.bin" "$out/disc.toc"
}

# The commands a peer sends, as the drive logged them: how many reads, of how many bytes each.
read_sizes() {  # log
  awk -F' [|] ' '$1 ~ /^(28|a8|be) / { split($2, d, " "); n[d[2]]++; all++ }
    END { for (k in n) s = s sprintf(" %d x %d bytes", n[k], k); printf "%d reads:%s", all, s }' "$1"
}
fresh
"$bin/kvxdisc" sim run "$work/cd.json" --log "$work/readom.log" -- readom dev={dev} \
  f="$out/disc.iso" >/dev/null 2>&1
cmp -s "$work/cd.iso" "$out/disc.iso" || { echo "readom's read differs from the disc" >&2; exit 1; }
echo "readom: $(read_sizes "$work/readom.log") (the last ones the log keeps)"
if command -v cdrdao >/dev/null; then
  fresh
  "$bin/kvxdisc" read --no-log --sim "$work/cd.json" "$out/own.cue" >/dev/null
  "$bin/kvxdisc" sim run "$work/cd.json" --log "$work/cdrdao.log" -- cdrdao read-cd --read-raw \
    --device {dev} --datafile "$out/disc.bin" "$out/disc.toc" >/dev/null 2>&1
  cmp -s "$out/own.bin" "$out/disc.bin" ||
    { echo "cdrdao's BIN differs from kvxdisc's" >&2; exit 1; }
  echo "cdrdao: $(read_sizes "$work/cdrdao.log") (the last ones the log keeps)"
fi

echo "reads through sim run vs kvxdisc's own: median ratio (min-max) of $bench_pairs alternating pairs"
compare "readom f= of a ${cd_mb} MB CD vs kvxdisc ISO" 1.1 readom_iso own_iso
if command -v cdrdao >/dev/null; then
  compare "cdrdao read-cd --read-raw ${cd_mb} MB vs kvxdisc CUE/BIN" 1.1 cdrdao_raw own_cue
fi

# READ CD at a real speed: the CUE/BIN read takes every sector by READ CD, and should take the
# drive's own time and little more.
sectors=$((real_mb * 512))
own=$(awk -v n="$sectors" -v s="$speed" 'BEGIN { printf "%.3f", n / s }')
ratios=()
for ((i = 0; i < 3; i++)); do
  fresh
  bench_time "$bin/kvxdisc" read --no-log --sim "$work/real.json" "$out/disc.cue"
  ratios+=("$(awk -v a="$t_wall" -v b="$own" 'BEGIN { printf "%.4f", a / b }')")
done
median=$(printf '%s\n' "${ratios[@]}" | bench_median 3)
printf '%-44s wall %-18s of the drive'"'"'s own %.2f s  <= 1.02: %s\n' \
  "CUE/BIN (READ CD) of ${real_mb} MB at $speed sectors/s" "$median" "$own" \
  "$(awk -v m="${median%% *}" 'BEGIN { print m <= 1.02 ? "met" : "MISSED" }')"
