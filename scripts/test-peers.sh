#!/usr/bin/env bash
# Disc programs written elsewhere, burning onto and reading from simulated drives through
# `kvxdisc sim run`: cdrdao, wodim/readom, cdrskin, xorriso, growisofs, dvd+rw-mediainfo,
# cdparanoia and sg3_utils. Their results are held against the source image and against what
# kvxdisc itself reads and burns through the same device node: saved discs sector by sector, the
# drive's reports for the cue sheet and page 05h. A program that is not installed is skipped.
#
#   scripts/test-peers.sh [BUILD_DIR]   (default build/release, built here when missing)
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build/release}
if [ ! -x "$build/bin/kvxdisc" ] || [ ! -f "$build/bin/libkvxsim-preload.so" ]; then
  cmake --preset release >/dev/null || exit 1
  cmake --build --preset release -j 2 --target kvxdisc_cli kvxsim_modules >/dev/null || exit 1
  build=build/release
fi
K=$(cd "$build/bin" && pwd)/kvxdisc
# A sanitizer build of kvxdisc run under the preload library: its runtime does not come first.
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvxdisc-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

passed=0 failed=0 skipped=0
pass() { echo "PASS  $*"; passed=$((passed + 1)); }
fail() { echo "FAIL  $*"; failed=$((failed + 1)); }
skip() { echo "skip  $*"; skipped=$((skipped + 1)); }
have() { command -v "$1" >/dev/null; }
run() {  # disc.json [sim run options] -- command...: output in the last log
  local disc=$1
  shift
  timeout --kill-after=10 120 "$K" sim run "$disc" "$@" >>"$work/last.log" 2>&1
}
check() {  # label command...: pass when the command succeeds
  local label=$1
  shift
  if "$@"; then pass "$label"; else fail "$label (see below)"; tail -5 "$work/last.log" | sed 's/^/      /'; fi
}
json() {  # report.json key
  python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"
}
# The user data of every sector of a saved disc's .raw (2352-byte CD frames or 2048-byte DVD
# sectors), first N sectors, compared with an ISO.
same_user_data() {  # saved.raw frame-size iso
  python3 - "$@" <<'PY'
import sys
raw, size, iso = open(sys.argv[1], 'rb').read(), int(sys.argv[2]), open(sys.argv[3], 'rb').read()
n = len(iso) // 2048
at = 16 if size == 2352 else 0
bad = [k for k in range(n) if raw[k * size + at:k * size + at + 2048] != iso[k * 2048:(k + 1) * 2048]]
if bad:
    print(f"{len(bad)} of {n} sectors differ, the first at {bad[0]}")
sys.exit(1 if bad else 0)
PY
}

# ---- discs
cp "$top/$build/share/kvxdisc/kvxdisc-demo.iso" image.iso 2>/dev/null || cp "$(dirname "$K")/../share/kvxdisc/kvxdisc-demo.iso" image.iso
sectors=$(($(stat -c %s image.iso) / 2048))
cat > cdrom.json <<'EOF'
{ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom", "tracks": [ { "content": { "iso": "image.iso" } } ] } }
EOF
cat > audio.json <<'EOF'
{ "drive": { "kind": "cd-reader" },
  "medium": { "type": "cd-rom", "tracks": [ { "mode": "audio", "length": 1500, "content": { "pattern": 5 } },
                                           { "mode": "audio", "length": 900, "content": { "pattern": 6 } } ] } }
EOF
for m in cd-r dvd-r dvd+r dvd+rw dvd-rw-seq; do
  echo "{ \"drive\": { \"kind\": \"burner\" }, \"medium\": { \"type\": \"$m\", \"capacity\": 60000 } }" >"blank-$m.json"
done

# ---- the nodes, as sg3_utils sees them
if have sg_inq && have sg_readcap && have sg_raw; then
  check "sg_inq through the sr node" run cdrom.json -- sh -c 'sg_inq {dev} | grep -q "Vendor identification: KVXSIM"'
  check "sg_readcap through the sg node" run cdrom.json -- sh -c "sg_readcap {sg} | grep -q 'Last LBA=$((sectors - 1))'"
  check "sg_raw READ(10) of sector 16" run cdrom.json -- sh -c \
    'sg_raw -r 2048 -o s16.bin {dev} 28 00 00 00 00 10 00 00 01 00 2>/dev/null && dd if=image.iso bs=2048 skip=16 count=1 2>/dev/null | cmp -s - s16.bin'
  have sg_vpd && check "sg_vpd unit serial number" run cdrom.json -- sh -c 'sg_vpd -p sn {dev} | grep -q KVX'
else
  skip "sg3_utils"
fi

# ---- reads
"$K" read --no-log --sim cdrom.json own.iso >>last.log 2>&1 && "$K" read --no-log --sim cdrom.json own.cue >>last.log 2>&1
check "kvxdisc reads the CD (reference)" cmp -s own.iso image.iso
check "kvxdisc reads it through the node as it does directly" run cdrom.json -- sh -c "'$K' read --no-log --drive {dev} node.iso && cmp -s node.iso own.iso"
if have readom; then
  check "readom f= gives the image" run cdrom.json -- sh -c 'readom dev={dev} f=readom.iso && cmp -s readom.iso image.iso'
else skip readom; fi
if have cdrdao; then
  check "cdrdao read-toc" run cdrom.json -- sh -c 'cdrdao read-toc --device {dev} read.toc && grep -q "TRACK MODE1" read.toc'
  check "cdrdao read-cd: user data as the image" run cdrom.json -- sh -c 'cdrdao read-cd --device {dev} --datafile cdrdao.iso cdrdao.toc && cmp -s cdrdao.iso image.iso'
  check "cdrdao read-cd --read-raw: the frames of kvxdisc's CUE/BIN read" run cdrom.json -- sh -c \
    'cdrdao read-cd --read-raw --device {dev} --datafile cdrdao.bin raw.toc && cmp -s cdrdao.bin own.bin'
else skip cdrdao; fi
if have cdparanoia; then
  "$K" read --no-log --sim audio.json audio.cue >>last.log 2>&1
  # The BIN holds every sector of the disc, each track's pregap in the track before it as the
  # TOC and the Q sub-channel put it: cdparanoia's tracks, one after the other, are the BIN.
  check "cdparanoia: the samples of kvxdisc's read, sector for sector" run audio.json -- sh -c \
    'cdparanoia -q -d {dev} -B -w 2>/dev/null && python3 -c "
import sys
b = open(\"audio.bin\", \"rb\").read()
t1 = open(\"track01.cdda.wav\", \"rb\").read()[44:]
t2 = open(\"track02.cdda.wav\", \"rb\").read()[44:]
sys.exit(0 if len(t1) == 1500 * 2352 and len(t2) == 900 * 2352 and b == t1 + t2 else 1)"'
else skip cdparanoia; fi

# ---- CD burns, session at once: the saved disc and the drive's report of each program against
# kvxdisc's own burn of the same image through the same node
printf 'CD_ROM\nTRACK MODE1\nDATAFILE "image.iso"\n' > image.toc
burn_cd() {  # name command...
  local name=$1
  shift
  run blank-cd-r.json --save-disc "$name.json" --report "$name.rep" -- "$@"
}
check "kvxdisc burns the CD through the node" burn_cd own "$K" burn --no-log --drive {dev} image.iso
check "kvxdisc's CD holds the image" same_user_data own.raw 2352 image.iso
for peer in cdrdao wodim cdrskin; do
  have $peer || { skip "$peer burn"; continue; }
  case $peer in
    cdrdao) burn_cd cdrdao cdrdao write --device {dev} image.toc ;;
    wodim) burn_cd wodim wodim -dao gracetime=2 dev={dev} image.iso ;;
    cdrskin) burn_cd cdrskin cdrskin -sao gracetime=0 dev={dev} image.iso ;;
  esac
  rc=$?
  if [ $rc -ne 0 ] || [ ! -f $peer.raw ]; then fail "$peer burns the CD (status $rc)"; tail -5 last.log; continue; fi
  check "$peer's CD: every frame as kvxdisc's burn" cmp -s $peer.raw own.raw
  check "$peer's cue sheet is kvxdisc's" test "$(json $peer.rep cueSheet)" = "$(json own.rep cueSheet)"
  # Page 05h: write type and multi-session must agree; track mode and data block type are not
  # used in session at once (the cue sheet carries them), so they may differ.
  check "$peer's page 05h: session at once, disc closed" test \
    "$(json $peer.rep writeType)/$(json $peer.rep multiSession)" = "$(json own.rep writeType)/$(json own.rep multiSession)"
  echo "      page 05h: $peer $(json $peer.rep page05 | cut -c1-23), kvxdisc $(json own.rep page05 | cut -c1-23)"
done
# ---- CD burns, track at once: the image alone, then the image and two audio tracks, each on a
# blank CD-R. Every track ends with two run-out blocks (the data track's do not read); the next
# track's first block follows a pre-gap of 150, so a track after one of N blocks at S starts at
# S + N + 152. The saved discs are held against the sources, the peer's own TOC, kvxdisc's view
# of the disc through the node, readom, cdparanoia and each other.
python3 - <<'PY'
import random, struct
for name, sectors, seed in (("a1.wav", 400, 1), ("a2.wav", 350, 2)):
    r = random.Random(seed)
    data = r.randbytes(sectors * 2352)
    fmt = struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
    open(name, "wb").write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + fmt + b"data" +
                           struct.pack("<I", len(data)) + data)
PY
a2_start=$((sectors + 152 + 400 + 152))
tao_layout="1:0 2:$((sectors + 152)) 3:$a2_start lout:$((a2_start + 352))"
toc_of() {  # saved.json peer: "track:lba ..." as the peer's -toc reads it
  run "$1" -- sh -c "$2 -toc dev={dev} > toc.txt 2>/dev/null"
  awk '$1 == "track:" { printf "%s%s:%s", sep, $2, $4; sep = " " }
       $1 == "track:lout" { printf "%slout:%s", sep, $3; sep = " " }' toc.txt
}
kvx_layout() {  # saved.json: the same, from kvxdisc disc through the node
  run "$1" -- sh -c "'$K' disc --drive {dev} --json > disc.json"
  python3 -c "
import json
d = json.load(open('disc.json'))
t = d['tracks']
print(' '.join([f\"{x['track']}:{x['start']}\" for x in t] + [f\"lout:{t[-1]['start'] + t[-1]['length']}\"]))"
}
audio_frames() {  # saved.raw: the audio tracks' frames are the WAV files' samples
  python3 - "$1" "$((sectors + 152))" "$a2_start" <<'PY'
import sys
raw, s2, s3 = open(sys.argv[1], "rb").read(), int(sys.argv[2]), int(sys.argv[3])
a1, a2 = open("a1.wav", "rb").read()[44:], open("a2.wav", "rb").read()[44:]
ok = raw[s2 * 2352:s2 * 2352 + len(a1)] == a1 and raw[s3 * 2352:s3 * 2352 + len(a2)] == a2
sys.exit(0 if ok else 1)
PY
}
tao3_content() { same_user_data "$1" 2352 image.iso && audio_frames "$1"; }
for peer in wodim cdrskin; do
  have $peer || { skip "$peer -tao"; continue; }
  case $peer in
    wodim) tao=(wodim -tao gracetime=2 dev={dev}) ;;
    cdrskin) tao=(cdrskin -tao gracetime=0 dev={dev}) ;;
  esac
  if ! burn_cd tao-$peer "${tao[@]}" image.iso || [ ! -f tao-$peer.raw ]; then
    fail "$peer -tao burns the CD"; tail -5 last.log; continue
  fi
  check "$peer -tao: the CD holds the image" same_user_data tao-$peer.raw 2352 image.iso
  check "$peer -tao: page 05h said track at once" test "$(json tao-$peer.rep writeType)" = 1
  check "$peer -toc: one track at 0, the lead-out after two run-out blocks" \
    test "$(toc_of tao-$peer.json $peer)" = "1:0 lout:$((sectors + 2))"
  check "$peer -tao: kvxdisc sees the disc as $peer does" \
    test "$(kvx_layout tao-$peer.json)" = "$(toc_of tao-$peer.json $peer)"
  have readom && check "readom reads the image back from $peer's disc" run tao-$peer.json -- sh -c \
    "readom dev={dev} sectors=0-$sectors f=back.iso 2>/dev/null && cmp -s back.iso image.iso"
  "$K" read --no-log --sim tao-$peer.json back-$peer.iso >kvx-read.txt 2>&1
  check "kvxdisc reads $peer's disc: the image, then the two run-out blocks unreadable" sh -c \
    "grep -q 'zero-filled: LBA $sectors-$((sectors + 1))$' kvx-read.txt && cmp -s -n $((sectors * 2048)) back-$peer.iso image.iso"

  if ! burn_cd tao3-$peer "${tao[@]}" image.iso -audio a1.wav a2.wav || [ ! -f tao3-$peer.raw ]; then
    fail "$peer -tao burns data and two audio tracks"; tail -5 last.log; continue
  fi
  check "$peer -tao, data and audio: the tracks where the drive put them" \
    test "$(toc_of tao3-$peer.json $peer)" = "$tao_layout"
  check "$peer -tao, data and audio: kvxdisc sees the same TOC" test "$(kvx_layout tao3-$peer.json)" = "$tao_layout"
  check "$peer -tao, data and audio: the image and the samples" tao3_content tao3-$peer.raw
  # cdparanoia reads each audio track up to the next one's start: its run-out and the next
  # pre-gap are silence.
  have cdparanoia && check "cdparanoia reads $peer's audio tracks back" run tao3-$peer.json -- sh -c \
    'cdparanoia -q -d {dev} -B -w 2>/dev/null && python3 -c "
import sys
a1, a2 = open(\"a1.wav\", \"rb\").read()[44:], open(\"a2.wav\", \"rb\").read()[44:]
t2, t3 = open(\"track02.cdda.wav\", \"rb\").read()[44:], open(\"track03.cdda.wav\", \"rb\").read()[44:]
sys.exit(0 if t2 == a1 + bytes(152 * 2352) and t3 == a2 + bytes(2 * 2352) else 1)"'
done
if [ -f tao-wodim.raw ] && [ -f tao-cdrskin.raw ]; then
  check "wodim and cdrskin -tao: the same frames" cmp -s tao-wodim.raw tao-cdrskin.raw
  check "wodim and cdrskin -tao, data and audio: the same frames" cmp -s tao3-wodim.raw tao3-cdrskin.raw
fi
# Multi-session: wodim leaves the first session open, cdrskin appends an audio track at the NWA
# after lead-out (6750), lead-in (4500) and pre-gap (150).
if have wodim && have cdrskin; then
  next=$((sectors + 2 + 6750 + 4500 + 150))
  if run blank-cd-r.json --save-disc multi1.json -- wodim -tao -multi gracetime=2 dev={dev} image.iso; then
    run multi1.json -- sh -c 'wodim -msinfo dev={dev} > msinfo.txt 2>/dev/null'
    check "wodim -msinfo after a -multi session: the next session's NWA" test "$(tail -1 msinfo.txt)" = "0,$next"
    run multi1.json -- sh -c 'cdrskin -msinfo dev={dev} > msinfo-cdrskin.txt 2>/dev/null'
    echo "      cdrskin -msinfo: $(tail -1 msinfo-cdrskin.txt) (asks with page 05h set to session at once)"
    if run multi1.json --save-disc multi2.json -- cdrskin -tao gracetime=0 dev={dev} -audio a1.wav; then
      check "cdrskin -tao appends a session where wodim left off" \
        test "$(toc_of multi2.json wodim)" = "1:0 2:$next lout:$((next + 402))"
    else
      fail "cdrskin -tao appends a session"; tail -5 last.log
    fi
  else
    fail "wodim -tao -multi"; tail -5 last.log
  fi
fi

# ---- DVD burns
burn_dvd() {  # medium name command...
  local medium=$1 name=$2
  shift 2
  run "blank-$medium.json" --save-disc "$name.json" --report "$name.rep" -- "$@"
}
for medium in dvd+r dvd-r; do
  check "kvxdisc burns $medium through the node" burn_dvd $medium own-$medium "$K" burn --no-log --drive {dev} image.iso
  check "kvxdisc's $medium holds the image" same_user_data own-$medium.raw 2048 image.iso
done
if have growisofs; then
  for medium in dvd+r dvd-r dvd+rw dvd-rw-seq; do
    if burn_dvd $medium growisofs-$medium growisofs -Z {dev}=image.iso; then
      check "growisofs on $medium: the image" same_user_data growisofs-$medium.raw 2048 image.iso
    else
      fail "growisofs on $medium"; tail -5 last.log
    fi
  done
else skip growisofs; fi
if have cdrskin; then
  for medium in dvd-r dvd+r; do
    if burn_dvd $medium cdrskin-$medium cdrskin -sao dev={dev} image.iso; then
      check "cdrskin -sao on $medium: the image" same_user_data cdrskin-$medium.raw 2048 image.iso
      check "cdrskin -sao on $medium: the same sectors as kvxdisc's" cmp -s <(head -c $((sectors * 2048)) cdrskin-$medium.raw) \
        <(head -c $((sectors * 2048)) own-$medium.raw)
      [ $medium = dvd-r ] && check "cdrskin reserved the image's own count, not a rounded one" \
        test "$(json cdrskin-dvd-r.rep reservations)" = "[$sectors]"
    else
      fail "cdrskin -sao on $medium"; tail -5 last.log
    fi
  done
else skip cdrskin; fi
if have xorriso; then
  # libburn takes only /dev/srN-like paths for MMC drives; incremental on DVD-R, a new ISO.
  for medium in dvd-r dvd+r; do
    if run "blank-$medium.json" --device /dev/sr7 --save-disc xorriso-$medium.json -- \
      xorriso -outdev {dev} -map image.iso /image.iso -commit; then
      check "xorriso on $medium: the file reads back" run xorriso-$medium.json --device /dev/sr7 -- sh -c \
        'xorriso -indev {dev} -osirrox on -extract /image.iso back-'$medium'.iso && cmp -s back-'$medium'.iso image.iso'
    else
      fail "xorriso on $medium"; tail -5 last.log
    fi
  done
else skip xorriso; fi
if have dvd+rw-mediainfo && [ -f growisofs-dvd+r.json ]; then
  check "dvd+rw-mediainfo of the DVD+R" run growisofs-dvd+r.json -- sh -c \
    'dvd+rw-mediainfo {dev} > info.txt && grep -q "Mounted Media: *1Bh, DVD+R" info.txt && grep -Eq "Disc status: *(complete|appendable)" info.txt'
else skip dvd+rw-mediainfo; fi

echo "peers: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
