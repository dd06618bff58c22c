#!/usr/bin/env bash
# Cross-compiles the windows preset (MinGW-w64) and runs its tests under Wine.
#
#   scripts/test-windows.sh [ctest arguments...]
#
# Wine runs in a prefix of its own below the build folder, with one extra drive letter, T:, mapped
# to a scratch folder (KVX_TEST_DRIVE tells the tests). One wineserver, started here and stopped
# here, serves every test, so that Wine's start-up services come up once and not per test.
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

packages=(g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="$root/build/windows"
cmake --preset windows >/dev/null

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
# only be added once the prefix's dosdevices folder exists.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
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
  if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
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
# runs it through the same emulator, in this prefix.
cmake --build --preset windows -j "$(nproc)"

status=0
timeout --kill-after=30 "$test_timeout" ctest --preset windows "$@" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "test-windows: the Windows tests did not finish within ${test_timeout}s" >&2
fi
stop_server
exit "$status"
