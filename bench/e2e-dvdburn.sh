#!/usr/bin/env bash
# The burn benchmark of bench/e2e-burn.sh with a DVD's defaults: a 4096 MB image onto a blank
# DVD+R at 16x (10,820 sectors a second; the writing time includes the close).
#
#   bench/e2e-dvdburn.sh [SIZE_MB] [SECTORS_PER_SECOND] [MEDIUM] [FOLDER] [PAIRS]
#     MEDIUM  sim medium type (default dvd+r; dvd-r, dvd+r-dl, dvd+rw, ...)
set -euo pipefail
exec "$(dirname "$0")/e2e-burn.sh" "${1:-4096}" "${2:-10820}" "${3:-dvd+r}" iso "${4:-}" "${5:-5}"
