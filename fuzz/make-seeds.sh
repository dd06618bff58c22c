#!/usr/bin/env bash
# Seeds for the fuzz targets whose inputs random bytes would never reach: a small UDF volume
# (the UDF reader) and an ISO 9660 image (the ISO parser). Usage: fuzz/make-seeds.sh OUTDIR
set -euo pipefail
out=${1:?usage: make-seeds.sh OUTDIR}
mkdir -p "$out/udf" "$out/iso"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/VIDEO_TS" "$tree/a/b"
printf 'hello' > "$tree/VIDEO_TS/VIDEO_TS.IFO"
printf '%0777d' 0 > "$tree/a/b/odd.bin"
: > "$tree/empty"
genisoimage -quiet -udf -V SEED -o "$out/udf/seed.udf" "$tree"
genisoimage -quiet -V SEED -o "$out/iso/seed.iso" "$tree"
echo "seeds in $out"
