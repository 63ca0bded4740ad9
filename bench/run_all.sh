#!/usr/bin/env bash
# Runs every benchmark of the project and prints one table:
# figure, value, reference, ratio, goal.
#
#   bench/run_all.sh
#
# Run as root on a quiet machine: the capture burst makes its own network
# namespaces, and the HTTP load runs the service without capture rights.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target activity_bench capture_bench quorvex >/dev/null

out=$(mktemp -d /tmp/quorvex-benchall.XXXXXX)
trap 'rm -rf "$out"' EXIT
build/release/bench/activity_bench --benchmark_format=json >"$out/activity.json" 2>/dev/null
build/release/bench/capture_bench --benchmark_format=json >"$out/capture.json" 2>/dev/null
QV_BENCH_JSON="$out/http.json" bench/http_load.sh >/dev/null
node bench/table.mjs "$out"
