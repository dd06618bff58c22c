#!/usr/bin/env bash
# Reads of simulated discs beside dd of a file that holds the image's bytes (on the same file
# system), as median ratios of alternating pairs (see lib.sh), and a read at a real-speed drive
# beside that drive's own time. The CD is
# read twice: backed by an ISO (the simulator encodes every raw sector as READ CD asks for it)
# and backed by its raw sectors (passed on as they are, as a drive reads them off the disc).
#
#   bench/read.sh [--out DIR] [DVD_MB] [CD_MB] [SECTORS_PER_SECOND]
#     --out DIR           the folder (on a disk) the images and dd's copies are written to
#                         (default the benchmark's build folder)
#     DVD_MB              the unthrottled DVD-ROM read to ISO (default 1024)
#     CD_MB               the CD-ROM read to CUE/BIN, MDS and KVX (default 700)
#     SECTORS_PER_SECOND  the real-speed DVD drive (default 10820: 16x, 16 x 1385 kB/s)
#   KVX_BENCH_REAL_MB     size of the real-speed disc (default 128)
source "$(dirname "$0")/lib.sh"
dvd_mb=${1:-1024}
cd_mb=${2:-700}
speed=${3:-10820}
real_mb=${KVX_BENCH_REAL_MB:-128}

bench_build_tools
work=$bench_data/read
mkdir -p "$work"
out=$bench_out/read

# Random data: nothing compresses, and every misplaced sector shows.
bench_random_file "$work/dvd.iso" $((dvd_mb * 1024 * 1024))
bench_random_file "$work/cd.iso" $((cd_mb * 1024 * 1024))
bench_random_file "$work/real.iso" $((real_mb * 1024 * 1024))

drive() {  # name kind type sectors-per-second backing [iso|bin]
  cat > "$work/$1.json" <<JSON
{ "drive": { "kind": "$2", "sectorsPerSecond": $4 },
  "medium": { "type": "$3", "tracks": [ { "mode": "mode1", "content": { "${6:-iso}": "$5" } } ] } }
JSON
}
drive dvd dvd-reader dvd-rom 0 dvd.iso
drive cd cd-reader cd-rom 0 cd.iso
drive real dvd-reader dvd-rom "$speed" real.iso

fresh() { bench_fresh "$out"; }
read_image() {  # disc image
  fresh
  bench_time "$bin/kvxdisc" read --no-log --sim "$work/$1.json" "$out/$2"
}
dd_of() {  # backing file
  fresh
  bench_time dd if="$work/$1" of="$out/dd.img" bs=1M
}

# The images hold the disc's bytes: checked once before anything is timed.
read_image dvd disc.iso
cmp -s "$work/dvd.iso" "$out/disc.iso" || { echo "the ISO read differs from the disc" >&2; exit 1; }

# The same CD backed by its raw sectors: READ CD then passes them on as a drive reads them off
# the disc, where the ISO-backed CD has the simulator build every sector (sync, header, EDC, P
# and Q parity) as it is read. The raw sectors are the CUE/BIN read's own, checked by bchunk
# when it is there.
if [ ! -f "$work/cd.bin" ] || [ "$(stat -c %s "$work/cd.bin")" != $((cd_mb * 512 * 2352)) ]; then
  read_image cd disc.cue
  if command -v bchunk >/dev/null; then
    (cd "$out" && bchunk disc.bin disc.cue track >/dev/null)
    cmp -s "$work/cd.iso" "$out/track01.iso" || { echo "the CUE/BIN read differs from the disc" >&2; exit 1; }
  fi
  mv "$out/disc.bin" "$work/cd.bin"
  sync
fi
drive cdraw cd-reader cd-rom 0 cd.bin bin

# Every file read from is cached alike: the page cache keeps a file in the pieces it was written
# in, and a file written in small pieces (the random ones) reads from the cache at a third of the
# speed of one written in 1 MiB blocks (the BIN), which would tilt any comparison between them.
# Each is dropped from the cache and read back in whole, in the system's read-ahead pieces.
for f in dvd.iso cd.iso cd.bin real.iso; do
  dd if="$work/$f" iflag=nocache count=0 status=none
  dd if="$work/$f" of=/dev/null bs=1M status=none
done

iso() { read_image dvd disc.iso; }
cue_raw() { read_image cdraw disc.cue; }
mds_raw() { read_image cdraw disc.mds; }
kvx_raw() { read_image cdraw disc.kvx; }
dd_cdraw() { dd_of cd.bin; }
cue() { read_image cd disc.cue; }
mds() { read_image cd disc.mds; }
kvx() { read_image cd disc.kvx; }
dd_dvd() { dd_of dvd.iso; }
# dd into a file whose room was set aside first, as the image files' is (fallocate --keep-size).
dd_dvd_room() {
  fresh
  bench_time sh -c ': > "$2" && fallocate -n -l "$(stat -c %s "$1")" "$2" &&
    dd if="$1" of="$2" bs=1M conv=notrunc status=none' sh "$work/dvd.iso" "$out/dd.img"
}
dd_cd() { dd_of cd.iso; }

# dd writes what the image holds: the raw sectors for the CUE/BIN reads (the BIN they make), the
# user data (the ISO) for MDS and KVX, which take 2048 bytes of each sector.
echo "reads vs dd bs=1M of the image's bytes: median ratio (min-max) of $bench_pairs alternating pairs"
compare "ISO of a ${dvd_mb} MB DVD-ROM vs dd" 1.05 iso dd_dvd
compare "CUE/BIN of a ${cd_mb} MB CD-ROM vs dd" 1.5 cue dd_cdraw
compare "MDS of a ${cd_mb} MB CD-ROM vs dd" 1.05 mds dd_cd
compare "KVX of a ${cd_mb} MB CD-ROM vs dd" 1.05 kvx dd_cd
compare "CUE/BIN of a ${cd_mb} MB raw-backed CD vs dd" 1.05 cue_raw dd_cdraw
compare "MDS of a ${cd_mb} MB raw-backed CD vs dd" 1.05 mds_raw dd_cd
compare "KVX of a ${cd_mb} MB raw-backed CD vs dd" 1.05 kvx_raw dd_cd
# Most of the lead over dd is the room set aside for the image before its first write. Beside a
# dd that sets the same room aside, what is left is the read itself: 32-sector commands where dd
# reads 1 MiB, and the start (the drive's inquiry, the disc's tables).
compare "ISO, ${dvd_mb} MB DVD, vs dd into set-aside room" - iso dd_dvd_room
bench_rss_line 16

# At a real speed the read should take the drive's own time and little more.
sectors=$((real_mb * 512))
own=$(awk -v n="$sectors" -v s="$speed" 'BEGIN { printf "%.3f", n / s }')
ratios=()
for ((i = 0; i < 3; i++)); do
  read_image real disc.iso
  ratios+=("$(awk -v a="$t_wall" -v b="$own" 'BEGIN { printf "%.4f", a / b }')")
done
cmp -s "$work/real.iso" "$out/disc.iso" || { echo "the real-speed read differs from the disc" >&2; exit 1; }
median=$(printf '%s\n' "${ratios[@]}" | bench_median 3)
printf '%-44s wall %-18s of the drive'"'"'s own %.2f s  <= 1.02: %s\n' \
  "ISO of a ${real_mb} MB DVD at $speed sectors/s" "$median" "$own" \
  "$(awk -v m="${median%% *}" 'BEGIN { print m <= 1.02 ? "met" : "MISSED" }')"
