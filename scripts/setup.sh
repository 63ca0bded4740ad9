#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Only what is missing is installed; safe to run again. Needs root (or sudo).
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  libssl-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libpcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test
  ca-certificates iputils-ping iproute2 procps curl
)
# Without their recommends: wireguard-tools would pull a kernel, clang the
# whole LLVM development kit. clang-14 and its runtimes (libFuzzer, the
# sanitizers) build and run the fuzz targets (scripts/fuzz.sh).
lean_packages=(wireguard-tools wireguard-go clang-14 libclang-rt-14-dev)

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || echo "$p"
  done
}
mapfile -t need < <(missing "${packages[@]}")
mapfile -t need_lean < <(missing "${lean_packages[@]}")
[ ${#need[@]} -eq 0 ] && [ ${#need_lean[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
[ ${#need[@]} -eq 0 ] || $sudo apt-get install -y -q "${need[@]}"
[ ${#need_lean[@]} -eq 0 ] || $sudo apt-get install -y -q --no-install-recommends "${need_lean[@]}"
