#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Only what is missing is installed; safe to run again. Needs root (or sudo).
#   scripts/setup.sh          what the build, the tests and the demo need
#   scripts/setup.sh bench    also the load generator and the reference server
set -euo pipefail

packages=(
  # build (lld links the Linux programs several times faster than ld)
  cmake ninja-build g++ lld pkg-config git
  libssl-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libpcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test; the control page is tested in headless Chromium
  ca-certificates iputils-ping iproute2 procps curl chromium
  # the demo as root: its /health watcher and the forwarder into its namespace
  python3
  # the Windows zip
  zip unzip
)
# Node.js may come from elsewhere than Debian (with npm inside): ask for the commands.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# Without their recommends: wireguard-tools would pull a kernel, clang the
# whole LLVM development kit. clang-14 and its runtimes (libFuzzer, the
# sanitizers) build the dev preset, which every test runs under, and the fuzz
# targets (scripts/fuzz.sh).
lean_packages=(wireguard-tools wireguard-go clang-14 libclang-rt-14-dev
  # The Windows build: the MinGW cross compiler, libgcrypt for Windows (its
  # only crypto library), Wine to run its tests, and libgcrypt natively so the
  # crypto tests also run against that backend on Linux. Wine 8 loads
  # libgnutls30 at run time for TLS.
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine64 libgnutls30 libgcrypt20-dev)
for extra in "$@"; do
  case "$extra" in
    bench) lean_packages+=(wrk nginx-light tcpdump) ;;
    *) echo "setup: unknown extra: $extra" >&2; exit 2 ;;
  esac
done

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || echo "$p"
  done
}
mapfile -t need < <(missing "${packages[@]}")
mapfile -t need_lean < <(missing "${lean_packages[@]}")
if [ ${#need[@]} -gt 0 ] || [ ${#need_lean[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  [ ${#need[@]} -eq 0 ] || $sudo apt-get install -y -q "${need[@]}"
  [ ${#need_lean[@]} -eq 0 ] || $sudo apt-get install -y -q --no-install-recommends "${need_lean[@]}"
fi

# The browser driver, at the version pinned in its lock file.
browser=$(dirname "$0")/../tests/browser
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock"; then
  npm ci --prefix "$browser" --no-audit --no-fund --loglevel=error
  cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock"
fi
