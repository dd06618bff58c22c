#!/usr/bin/env bash
# Cross-compiles the Windows presets (MinGW-w64) and runs their tests under Wine: `windows`
# (x64) under 64-bit Wine, then `windows-x86` (32-bit) under 32-bit Wine.
#
#   scripts/test-windows.sh [ctest arguments...]
#   KVX_WINDOWS_PRESETS=windows-x86 scripts/test-windows.sh    # one of them only
#
# Wine runs in a prefix of its own below build/, with one extra drive letter, T:, mapped to a
# scratch folder (KVX_TEST_DRIVE tells the tests). The prefix is a 64-bit one with its 32-bit half
# (syswow64, there when wine32 is installed), so the same prefix runs the programs of both presets.
# One wineserver, started here and stopped here, serves every test of both, so that Wine's
# start-up services come up once and not per test.
#
# What runs under Wine is listed in tests/CMakeLists.txt (KVX_WINDOWS_TESTS): the Windows platform
# layer and ReadCDImage through the simulated drive's wnaspi32.dll onto T: with the log at
# "C:\burn.log" (tests/platform_win32), the simulated drive's own tests, the sector encoder and
# the CD time tests. The other tests stay POSIX-only: they map drive letters, C: included, with
# the KVXDISC_DRIVE_* and KVXDISC_DEVICE_* variables of the POSIX drive table (Windows has real
# letters instead, and C: is the system's own), set them with setenv, load modules with dlopen,
# read /proc, or use the POSIX host helpers of kvxdisc.h (KvxCreateWindow,
# KvxSetMessageBoxHandler, the KvxEvent ASPI handle).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Limits, so that a hung Wine cannot hold CI: the whole test run, and Wine's first boot.
test_timeout=${KVX_WINDOWS_TEST_TIMEOUT:-900}
boot_timeout=${KVX_WINDOWS_BOOT_TIMEOUT:-300}

read -r -a presets <<<"${KVX_WINDOWS_PRESETS:-windows windows-x86}"

# MinGW-w64 for both architectures, 64-bit Wine and 32-bit Wine (the i386 architecture included)
# are in scripts/packages.txt with everything else the build needs.
./scripts/setup.sh >/dev/null

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
done

build="$root/build"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and offering to install them would wait for a user.
# Wine has an ASPI layer of its own: the wnaspi32.dll beside the programs (the simulated drive)
# must win over it, as an installed ASPI layer would on Windows.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;wnaspi32=n"
# Without a display a message box returns at once instead of waiting for a click.
unset DISPLAY WAYLAND_DISPLAY

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    WINEPREFIX="$WINEPREFIX" timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    if kill -0 "$server_pid" 2>/dev/null; then
      kill "$server_pid" 2>/dev/null || true
    fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT
# Stopped from outside (the CI time limit): still stop the server, through the EXIT trap.
trap 'exit 143' TERM INT

# A new prefix is made once, by a first wineboot with a server of its own; the drive letter can
# only be added once the prefix's dosdevices folder exists. A prefix made before wine32 was
# installed has no 32-bit half: it is made anew.
prefix_complete() {
  [ -f "$WINEPREFIX/system.reg" ] &&
    [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] &&
    [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]
}
if ! prefix_complete; then
  rm -rf "$WINEPREFIX"
  echo "test-windows: creating the Wine prefix"
  timeout "$boot_timeout" "$wine" wineboot --init </dev/null >"$build/wineboot.log" 2>&1 || {
    cat "$build/wineboot.log"
    echo "test-windows: wineboot failed" >&2
    exit 1
  }
  timeout 60 "$wineserver" -w || true
  # A boot cut short (a full disk, a time-out) leaves a prefix without its system DLLs; it must
  # not be taken for a good one by the next run.
  if ! prefix_complete; then
    cat "$build/wineboot.log"
    rm -rf "$WINEPREFIX"
    echo "test-windows: the Wine prefix came out incomplete" >&2
    exit 1
  fi
fi

drive_dir="$build/wine-drive-t"
mkdir -p "$drive_dir"
ln -sfn "$drive_dir" "$WINEPREFIX/dosdevices/t:"
export KVX_TEST_DRIVE=T

# The persistent server: it outlives every test process until it is told to stop.
"$wineserver" --foreground --persistent </dev/null >"$build/wineserver.log" 2>&1 &
server_pid=$!
# The start-up services, once.
timeout "$boot_timeout" "$wine" wineboot </dev/null >>"$build/wineboot.log" 2>&1 || {
  cat "$build/wineboot.log"
  echo "test-windows: wineboot failed" >&2
  exit 1
}

# Built with Wine already serving: a build step that runs a program it built (the CLI's demo disc)
# runs it through the preset's emulator, in this prefix. The presets run one after the other: they
# share "C:\burn.log" and T:.
status=0
for preset in "${presets[@]}"; do
  echo "test-windows: $preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  rm -rf "${drive_dir:?}"/*
  preset_status=0
  timeout --kill-after=30 "$test_timeout" ctest --preset "$preset" "$@" || preset_status=$?
  if [ "$preset_status" -eq 124 ] || [ "$preset_status" -eq 137 ]; then
    echo "test-windows: the $preset tests did not finish within ${test_timeout}s" >&2
  fi
  [ "$preset_status" -eq 0 ] || status=$preset_status
done
stop_server
exit "$status"
