#!/usr/bin/env bash
# The Wine prefix the Windows tests run in (build/wine unless WINEPREFIX says
# otherwise), with a wineserver that stays up so that each test program starts
# in a tenth of a second instead of four.
#   scripts/wine-prefix.sh         create it if needed and start its server
#   scripts/wine-prefix.sh stop    stop its server
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/wine}
export WINEDEBUG=-all
wine=/usr/lib/wine
mkdir -p "$WINEPREFIX"
case ${1:-start} in
  start)
    # Wine's daemons keep every pipe they are handed open, which would hang
    # a caller that reads this script's output: give them none.
    # A server started on demand (by an earlier Wine program) ends when it
    # goes idle, and while it runs a second one cannot start: end it first,
    # or every program would start and stop a server of its own.
    "$wine/wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wine/wineserver" -w </dev/null >/dev/null 2>&1
    "$wine/wineserver" -p </dev/null >/dev/null 2>&1
    "$wine/wine64" wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1
    ;;
  stop)
    "$wine/wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 [start|stop]" >&2
    exit 2
    ;;
esac
