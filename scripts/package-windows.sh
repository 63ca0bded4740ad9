#!/usr/bin/env bash
# Builds build/windows/quorvex-windows-x64.zip, what players download: the
# program, the libgcrypt DLLs it loads (LGPL, so beside it rather than
# inside), a short README and the licence notices of everything it links.
# Text files get CRLF line ends, for Windows editors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows >/dev/null
cmake --build --preset windows --target quorvex

build=build/windows
stage=$build/package/quorvex
rm -rf "$build/package" "$build/quorvex-windows-x64.zip"
mkdir -p "$stage/licences"
cp "$build/quorvex.exe" "$build/libgcrypt-20.dll" "$build/libgpg-error-0.dll" "$stage/"
x86_64-w64-mingw32-strip "$stage"/*.exe "$stage"/*.dll
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf packaging/windows/README.txt "$stage/README.txt"
# Debian's copyright files of the packages whose code is in the program.
while read -r package name; do
  crlf "/usr/share/doc/$package/copyright" "$stage/licences/$name.txt"
done <<'LIST'
libgcrypt-mingw-w64-dev libgcrypt
libgpg-error-mingw-w64-dev libgpg-error
gcc-mingw-w64-base gcc-runtime
mingw-w64-x86-64-dev mingw-w64-runtime
libboost-dev boost
nlohmann-json3-dev nlohmann-json
LIST
# -X: no Unix owners or times beyond the plain ones, so the zip is the same
# for the same inputs apart from file dates.
(cd "$build/package" && zip -q -X -r ../quorvex-windows-x64.zip quorvex)
echo "$build/quorvex-windows-x64.zip"
