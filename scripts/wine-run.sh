#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix (build/wine by
# default), quietly. The CI starts the prefix's wineserver once beforehand
# (scripts/wine-prefix.sh) so that each program starts in a tenth of a second.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/wine}
export WINEDEBUG=-all
# libgcrypt seeds its generator from, among others, the performance counters
# in the registry; under Wine reading them takes some 10 s per process.
# (Test runs only: on Windows the program reads the real counters.)
export GCRYPT_RNDW32_NOPERF=1
# The prefix takes ProgramData and ProgramFiles from these (scripts/wine-prefix.sh);
# unless a test chose folders of its own, the usual ones.
export QV_PROGRAMDATA=${QV_PROGRAMDATA:-'C:\ProgramData'}
export QV_PROGRAMFILES=${QV_PROGRAMFILES:-'C:\Program Files'}
exec /usr/lib/wine/wine64 "$@"
