#!/usr/bin/env bash
# Checks the players' zip: exactly the expected files, and the program
# unpacked into a fresh folder starts under Wine (-h: the usage with the
# Windows data path, exit 0). Uses the prefix that scripts/wine-prefix.sh runs.
#   scripts/check-windows-zip.sh [ZIP]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "${1:-$here/build/windows/quorvex-windows-x64.zip}")
expected="quorvex/
quorvex/README.txt
quorvex/libgcrypt-20.dll
quorvex/libgpg-error-0.dll
quorvex/licences/
quorvex/licences/boost.txt
quorvex/licences/gcc-runtime.txt
quorvex/licences/libgcrypt.txt
quorvex/licences/libgpg-error.txt
quorvex/licences/mingw-w64-runtime.txt
quorvex/licences/nlohmann-json.txt
quorvex/quorvex.exe"
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort)
if [ "$listing" != "$expected" ]; then
  echo "check-windows-zip: unexpected contents:" >&2
  diff <(echo "$expected") <(echo "$listing") >&2 || true
  exit 1
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
(cd "$folder" && unzip -q "$zip")
set +e
usage=$(cd "$folder/quorvex" && "$here/scripts/wine-run.sh" quorvex.exe -h 2>&1)
status=$?
set -e
if [ $status -ne 0 ] || ! grep -qF 'caminho do config.json (default "C:\\ProgramData\\Quorvex\\config.json")' <<<"$usage"; then
  echo "check-windows-zip: quorvex.exe -h from the zip gave exit $status:" >&2
  echo "$usage" >&2
  exit 1
fi
echo "check-windows-zip: $(basename "$zip"), $(stat -c %s "$zip") bytes, $(wc -l <<<"$listing") entries: ok"
