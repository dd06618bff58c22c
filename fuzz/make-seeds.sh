#!/usr/bin/env bash
# Seeds for the fuzz targets whose inputs random bytes would never reach: a small UDF volume
# (the UDF reader), an ISO 9660 image (the ISO parser) and an NRG image whose footer points at its
# table (the NRG parser). Usage: fuzz/make-seeds.sh OUTDIR
set -euo pipefail
out=${1:?usage: make-seeds.sh OUTDIR}
mkdir -p "$out/udf" "$out/iso" "$out/nrg"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/VIDEO_TS" "$tree/a/b"
printf 'hello' > "$tree/VIDEO_TS/VIDEO_TS.IFO"
printf '%0777d' 0 > "$tree/a/b/odd.bin"
: > "$tree/empty"
genisoimage -quiet -udf -V SEED -o "$out/udf/seed.udf" "$tree"
genisoimage -quiet -V SEED -o "$out/iso/seed.iso" "$tree"
# NRG: the input's first byte (0: one piece), 600 bytes of data, then CUEX, DAOX (one 2048-byte
# mode 1 track), MTYP, END! and the "NER5" footer with the table's offset, 600.
{
  printf '\x00'
  head -c 600 /dev/zero
  printf 'CUEX\x00\x00\x00\x20'
  printf '\x41\x00\x00\x00\xff\xff\xff\x6a\x41\x01\x00\x00\xff\xff\xff\x6a'
  printf '\x41\x01\x01\x00\x00\x00\x00\x00\x41\xaa\x01\x00\x00\x00\x00\x01'
  printf 'DAOX\x00\x00\x00\x40\x00\x00\x00\x40'
  head -c 14 /dev/zero
  printf '\x00\x01\x01\x01'
  head -c 10 /dev/zero
  printf '\x00\x00\x08\x00\x00\x00\x00\x01'
  head -c 16 /dev/zero
  printf '\x00\x00\x00\x00\x00\x00\x02\x58'
  printf 'MTYP\x00\x00\x00\x04\x00\x00\x00\x01END!\x00\x00\x00\x00'
  printf 'NER5\x00\x00\x00\x00\x00\x00\x02\x58'
} > "$out/nrg/seed.nrg"
echo "seeds in $out"
