#!/usr/bin/env bash
# kvxdisc copy of a simulated DVD's UDF files beside `7z x -tudf` of the same image, as median
# ratios of alternating pairs (see lib.sh): 2,000 small files; 20,000, 100,000 and 200,000 files
# of 2 KiB in folders of 1,000 (the peak RSS must not grow with the count); many files in one
# folder (and the same at half the count, to show the growth is linear); two large files.
#
#   bench/copy.sh [--out DIR] [BIG_MB] [MAX_FILES]
#     --out DIR  the folder (on a disk) both sides unpack into (default the build folder)
#     BIG_MB     size of each of the two large files (default 1024)
#     MAX_FILES  the largest of the many-file discs measured (default 200000)
source "$(dirname "$0")/lib.sh"
big_mb=${1:-1024}
max_files=${2:-200000}
for tool in genisoimage 7z; do
  command -v "$tool" >/dev/null || { echo "copy.sh needs $tool" >&2; exit 1; }
done

bench_build_tools
work=$bench_data/copy
mkdir -p "$work"
out=$bench_out/copy

# A UDF image of a folder tree, made once per shape.
image() {  # name maker...
  local name=$1
  shift
  [ -f "$work/$name.iso" ] && return
  rm -rf "$work/$name"
  mkdir -p "$work/$name"
  "$@" "$work/$name"
  genisoimage -quiet -udf -allow-limited-size -o "$work/$name.iso.part" "$work/$name"
  mv "$work/$name.iso.part" "$work/$name.iso"
  rm -rf "$work/$name"
  cat > "$work/$name.json" <<JSON
{ "drive": { "kind": "dvd-reader" },
  "medium": { "type": "dvd-rom", "tracks": [ { "mode": "mode1", "content": { "iso": "$name.iso" } } ] } }
JSON
  sync
}
small_files() {  # 2,000 files of 1 to 16 KiB in 40 folders of 50
  local d f
  for ((d = 0; d < 40; d++)); do
    mkdir -p "$1/dir$d"
    for ((f = 0; f < 50; f++)); do
      head -c $(((d * 50 + f) % 16 * 1024 + 1024)) /dev/urandom > "$1/dir$d/file$f.dat"
    done
  done
}
flat_files() {  # N files of 2 KiB in one folder
  mkdir -p "$1/all"
  local f
  for ((f = 0; f < flat_count; f++)); do head -c 2048 /dev/urandom > "$1/all/File$f.dat"; done
}
many_files() {  # N files of 2 KiB in folders of 1,000
  python3 - "$1" "$many_count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "file%06d.dat" % i), "wb") as f:
        f.write(os.urandom(2048))
PY
}
big_files() {
  head -c $((big_mb * 1024 * 1024)) /dev/urandom > "$1/one.bin"
  head -c $((big_mb * 1024 * 1024)) /dev/urandom > "$1/two.bin"
}
image small small_files
flat_count=3000 image flat3000 flat_files
flat_count=1500 image flat1500 flat_files
image big big_files
counts=()
for n in 20000 100000 200000; do
  ((n <= max_files)) || continue
  counts+=("$n")
  many_count=$n image "many$n" many_files
done

fresh() { bench_fresh "$out"; }
copy_of() {  # image name
  fresh
  bench_time "$bin/kvxdisc" copy --no-log --sim "$work/$1.json" "$out/dest"
}
unpack() {  # image name
  fresh
  bench_time 7z x -tudf -y -o"$out/dest" "$work/$1.iso"
}

# The copy holds what 7z finds: checked once before anything is timed.
for name in small flat3000; do
  copy_of "$name"
  mv "$out/dest" "$bench_out/ours"
  unpack "$name"
  diff -r "$bench_out/ours" "$out/dest" >/dev/null || { echo "copy of $name differs from 7z's" >&2; exit 1; }
  rm -rf "$bench_out/ours"
done

small() { copy_of small; }
small_7z() { unpack small; }
flat() { copy_of flat3000; }
flat_7z() { unpack flat3000; }
half() { copy_of flat1500; }
big() { copy_of big; }
big_7z() { unpack big; }

echo "kvxdisc copy vs 7z x -tudf: median ratio (min-max) of $bench_pairs alternating pairs"
compare "2,000 small files vs 7z" 0.9 small small_7z
for n in "${counts[@]}"; do
  eval "many$n() { copy_of many$n; }; many${n}_7z() { unpack many$n; }"
  compare "$(printf "%'d" "$n") files of 2 KiB vs 7z" 0.9 "many$n" "many${n}_7z"
done
compare "3,000 files in one folder vs 7z" 0.9 flat flat_7z
compare "3,000 vs 1,500 files in one folder (2: linear)" - flat half
compare "2 x ${big_mb} MB vs 7z" 1.2 big big_7z
bench_rss_line 16
