#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix elsewhere (every path inside must be
# relative), then checks what is there and runs it: the CLI from an unrelated folder, and two
# programs from outside built against the installed tree, one with pkg-config and one with
# find_package(kvxdisc), each reading the installed DVD sample through the installed simulated
# drive.
#   install-test.sh BUILD_DIR WORK_DIR C_COMPILER "EXTRA_C_FLAGS" CMAKE
set -euo pipefail
build=$1 work=$2 cc=$3 flags=$4 cmake=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "install test: $*" >&2; exit 1; }
command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/staged" >"$work/install.log" || fail "cmake --install failed: $(cat "$work/install.log")"
# Moved out of the build tree altogether, so that the tree can be hidden below.
moved=$(mktemp -d)
trap 'rm -rf "$moved"' EXIT
mv "$work/staged" "$moved/prefix"
p=$moved/prefix

for f in bin/kvxdisc include/kvxdisc/kvxdisc.h lib/libkvxdisc.so lib/libkvxdisc.so.0 \
         lib/kvxdisc/wnaspi32.so lib/kvxdisc/libkvxsim.so lib/pkgconfig/kvxdisc.pc \
         lib/cmake/kvxdisc/kvxdiscConfig.cmake lib/cmake/kvxdisc/kvxdiscConfigVersion.cmake \
         share/kvxdisc/kvxdisc-demo.iso share/kvxdisc/discs/dvd-rom-iso.json share/kvxdisc/discs/dvd-rom.iso \
         share/man/man1/kvxdisc.1; do
  [ -e "$p/$f" ] || fail "$f was not installed"
done
soname=$(readelf -d "$p/lib/libkvxdisc.so.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkvxdisc.so.0" ] || fail "SONAME is '$soname', not libkvxdisc.so.0"
for f in bin/kvxdisc lib/libkvxdisc.so.0 lib/kvxdisc/wnaspi32.so; do
  if readelf -d "$p/$f" | grep -E 'R(UN)?PATH' | grep -q -F "$build"; then fail "$f has a run path into the build tree"; fi
done
man -l "$p/share/man/man1/kvxdisc.1" 2>/dev/null | grep -q "Exit status" || \
  grep -q "Exit status" "$p/share/man/man1/kvxdisc.1" || fail "the man page does not document the exit status"

# With the source and build trees hidden (empty file systems mounted over them, the build tree
# first as it may lie inside the source tree, in a mount
# namespace of its own), the installed program still reads the built-in disc and the DVD sample.
source=$(cd "$here/../.." && pwd)
if unshare -rm true 2>/dev/null; then
  mkdir -p "$moved/alone"
  unshare -rm sh -c 'mount -t tmpfs none "$2" && mount -t tmpfs none "$1" && cd "$3" &&
    KVXDISC_DRIVE_C="$3" "$4/bin/kvxdisc" read --quiet demo.iso &&
    "$4/bin/kvxdisc" read --quiet --sim "$4/share/kvxdisc/discs/dvd-rom-iso.json" dvd.iso' \
    sh "$source" "$build" "$moved/alone" "$p" || fail "the installed program needs the source or build tree"
  [ -s "$moved/alone/demo.iso" ] && [ -s "$moved/alone/dvd.iso" ] || fail "no images read without the trees"
fi

# The CLI, from a folder that has nothing to do with it.
mkdir -p "$moved/elsewhere/c"
cd "$moved/elsewhere"
export KVXDISC_DRIVE_C=$moved/elsewhere/c
"$p/bin/kvxdisc" --version | grep -q '^kvxdisc [0-9]' || fail "--version"
"$p/bin/kvxdisc" read --quiet demo.iso || fail "kvxdisc read of the built-in disc failed ($?)"
cmp -n "$(stat -c %s demo.iso)" demo.iso "$p/share/kvxdisc/kvxdisc-demo.iso" || fail "demo.iso is not the built-in disc"
"$p/bin/kvxdisc" sim list >list.txt
grep -q -F "$p/share/kvxdisc/discs/dvd-rom-iso.json" list.txt || fail "sim list does not name the installed samples: $(cat list.txt)"
"$p/bin/kvxdisc" copy --quiet --sim "$p/share/kvxdisc/discs/dvd-rom-iso.json" files || fail "kvxdisc copy of the DVD sample failed"
[ -s files/README.TXT ] || fail "the DVD sample's files were not copied"

# Outside programs, against the installed tree only.
export KVXSIM_ASPI_0_0=$p/share/kvxdisc/discs/dvd-rom-iso.json
size=$(stat -c %s "$p/share/kvxdisc/discs/dvd-rom.iso")
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$here/client.c" -o client_pc $(PKG_CONFIG_PATH=$p/lib/pkgconfig pkg-config --cflags --libs kvxdisc) \
  || fail "the pkg-config build failed"
LD_LIBRARY_PATH=$p/lib ./client_pc pc.iso || fail "the pkg-config client failed"
cmp -n "$size" pc.iso "$p/share/kvxdisc/discs/dvd-rom.iso" || fail "the pkg-config client's image differs from the disc"

"$cmake" -S "$here" -B outside -G Ninja -DCMAKE_C_COMPILER="$cc" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" -DCMAKE_PREFIX_PATH="$p" >outside.log 2>&1 || fail "find_package: $(cat outside.log)"
"$cmake" --build outside >>outside.log 2>&1 || fail "the find_package build failed: $(cat outside.log)"
./outside/client_cmake cmake.iso || fail "the find_package client failed"
cmp -n "$size" cmake.iso "$p/share/kvxdisc/discs/dvd-rom.iso" || fail "the find_package client's image differs from the disc"
echo "install test: passed"
