#!/usr/bin/env bash
# Runs every benchmark of the project and prints one table:
# figure, value, reference, ratio, goal.
#
#   bench/run_all.sh
#
# Run as root on a quiet machine: the capture burst and the churn soak make
# their own network namespaces, and the HTTP load runs the service without
# capture rights. The capture cost takes about two minutes and the churn soak
# about six
# (QV_CHURN_SECONDS shortens its traffic).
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
QV_BENCH_JSON="$out/stall.json" bench/stall_load.sh >/dev/null
QV_BENCH_JSON="$out/cost.json" bench/capture_cost.sh >/dev/null
QV_BENCH_JSON="$out/churn.json" bench/churn.sh "${QV_CHURN_SECONDS:-300}" >/dev/null
node bench/table.mjs "$out"
