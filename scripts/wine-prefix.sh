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
# What the prefix's ProgramData and ProgramFiles stand for (see below), for
# the prefix's own processes.
export QV_PROGRAMDATA=${QV_PROGRAMDATA:-'C:\ProgramData'}
export QV_PROGRAMFILES=${QV_PROGRAMFILES:-'C:\Program Files'}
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
    # The first program starts the prefix's system processes (creating the
    # prefix if needed). Not an explicit `wineboot -i`: the next program
    # would start a second set of them (two services.exe, each with its own
    # drivers), and test programs were seen to hang now and then beside it.
    "$wine/wine64" cmd /c exit </dev/null >"$WINEPREFIX/wineboot.log" 2>&1
    # Wine hands a program neither the Unix ProgramData nor ProgramFiles, but
    # it expands the variables named in these registry values from each
    # program's Unix environment: a test gives quorvex.exe a data folder and
    # a WireGuard folder of its own through QV_PROGRAMDATA and QV_PROGRAMFILES
    # (scripts/wine-run.sh sets the usual values when they are unset).
    profiles='HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList'
    current='HKLM\Software\Microsoft\Windows\CurrentVersion'
    if ! "$wine/wine64" reg query "$profiles" /v ProgramData </dev/null 2>/dev/null | grep -qF '%QV_PROGRAMDATA%'; then
      "$wine/wine64" reg add "$profiles" /v ProgramData /t REG_EXPAND_SZ /d '%QV_PROGRAMDATA%' /f </dev/null >/dev/null 2>&1
      "$wine/wine64" reg add "$current" /v ProgramFilesDir /t REG_EXPAND_SZ /d '%QV_PROGRAMFILES%' /f </dev/null >/dev/null 2>&1
      # Written to disk and read afresh by a new server.
      "$wine/wineserver" -k </dev/null >/dev/null 2>&1 || true
      "$wine/wineserver" -w </dev/null >/dev/null 2>&1
      "$wine/wineserver" -p </dev/null >/dev/null 2>&1
      "$wine/wine64" cmd /c exit </dev/null >>"$WINEPREFIX/wineboot.log" 2>&1
    fi
    ;;
  stop)
    "$wine/wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 [start|stop]" >&2
    exit 2
    ;;
esac
