#!/usr/bin/env bash
# Writes the named seeds of the committed corpus, fuzz/corpus/<target>/ (the fuzz_ prefix
# dropped): inputs that random bytes would never reach. The other files there are what fuzzing
# added (libFuzzer -merge=1) and reproducers of faults found (named after the fault).
# Usage: fuzz/make-seeds.sh [OUTDIR] (default fuzz/corpus). Needs genisoimage, mkudffs, python3
# and a built CLI (build/release or build/dev) for the MDS descriptor. The outside tools stamp
# dates and identifiers, so their seeds differ from one run to the next.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/corpus}
mkdir -p "$out/udf" "$out/iso_info" "$out/nrg" "$out/cue" "$out/mds" "$out/drive_answers" "$out/image_plan"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree/VIDEO_TS" "$tree/a/b/c/d"
printf 'hello' > "$tree/VIDEO_TS/VIDEO_TS.IFO"
printf '%0777d' 0 > "$tree/a/b/c/d/odd.bin"
: > "$tree/empty"

# UDF: hand-made volumes, then volumes of the outside writers, all as sparse discs.
python3 "$here/udf_seeds.py" build "$out/udf"
genisoimage -quiet -udf -V SEED -o "$work/g.udf" "$tree"
python3 "$here/udf_seeds.py" sparse "$work/g.udf" "$out/udf/genisoimage-udf102"
for rev in 0x0102 0x0201; do
  truncate -s 4M "$work/m$rev.udf"
  mkudffs --media-type=dvd --udfrev=$rev -b 2048 "$work/m$rev.udf" >/dev/null
  python3 "$here/udf_seeds.py" sparse "$work/m$rev.udf" "$out/udf/mkudffs-$rev"
done

# ISO: the parser reads the size and the label; the volume descriptors are enough.
genisoimage -quiet -no-pad -V SEED -o "$work/n.iso" "$tree"
head -c $((17 * 2048)) "$work/n.iso" > "$out/iso_info/genisoimage-head.iso"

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
} > "$out/nrg/dao-mode1"

# CUE: the first byte sizes a.bin (byte >> 1 sectors of 2352; odd: one byte more).
{ printf '\x50'; printf 'FILE "a.bin" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    INDEX 00 00:00:20\r\n    INDEX 01 00:00:22\r\n'; } > "$out/cue/mode1-audio-index00"
{ printf '\x28'; printf 'FILE "a.bin" BINARY\n TRACK 01 MODE2/2352\n  PREGAP 00:02:00\n  INDEX 01 00:00:00\n  POSTGAP 00:00:10\n'; } > "$out/cue/mode2-pregap-postgap"
{ printf '\x20'; printf 'REM comment\nCATALOG 0000000000000\nFILE "a.bin" BINARY\n  TRACK 01 AUDIO\n    FLAGS DCP\n    INDEX 01 00:00:00\nFILE "a.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:05\n'; } > "$out/cue/two-files"

# MDS: the descriptor our own reader writes for a mode 1 + audio disc (its first byte, 0, keeps
# the signature as it is).
cli=""
for b in "$here/../build/release/bin/kvxdisc" "$here/../build/dev/bin/kvxdisc"; do
  [ -x "$b" ] && cli=$b && break
done
if [ -n "$cli" ]; then
  cat > "$work/disc.json" <<'EOF'
{ "comment": "seed", "drive": { "kind": "cd-reader", "product": "CD-ROM 52X" },
  "medium": { "type": "cd-rom", "sessions": [ { "tracks": [
    { "mode": "mode1", "length": 30, "content": { "pattern": 1 } },
    { "mode": "audio", "length": 12, "content": { "pattern": 2 } } ] } ] } }
EOF
  KVXDISC_DRIVE_C=$work "$cli" read --sim "$work/disc.json" --no-log "$work/s.mds" >/dev/null
  { printf '\x00'; cat "$work/s.mds"; } > "$out/mds/mode1-audio"
else
  echo "make-seeds: no CLI built, MDS seed left as it is" >&2
fi
# The burn's plan: the seeds above behind the byte that names their extension (0 iso, 1 cue,
# 2 mds, 3 nrg; 0x20 raw sub-channel).
{ printf '\x00'; cat "$out/iso_info/genisoimage-head.iso"; } > "$out/image_plan/iso-genisoimage-head"
for f in mode1-audio-index00 mode2-pregap-postgap two-files; do
  { printf '\x01'; cat "$out/cue/$f"; } > "$out/image_plan/cue-$f"
done
{ printf '\x21'; cat "$out/cue/mode1-audio-index00"; } > "$out/image_plan/cue-subchannel"
[ -e "$out/mds/mode1-audio" ] && { printf '\x02'; tail -c +2 "$out/mds/mode1-audio"; } > "$out/image_plan/mds-mode1-audio"
{ printf '\x03'; tail -c +2 "$out/nrg/dao-mode1"; } > "$out/image_plan/nrg-dao-mode1"
echo "seeds in $out"
