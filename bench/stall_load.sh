#!/usr/bin/env bash
# The status latency while connections stall: /health of the service, timed
# with nothing else going on and while `connections` clients stall their
# request bodies, stall their request heads, or sit idle between requests,
# each coming back whenever the service closes it (bench/stall_probe.mjs).
# Prints the median and the largest of `samples` requests for each.
#
#   bench/stall_load.sh [connections] [samples]
#
# Run as root: the service runs as an unprivileged user (no rights to
# capture) in a network namespace of its own, so the port is its own.
set -euo pipefail
cd "$(dirname "$0")/.."
connections=${1:-300}
samples=${2:-5}

scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex >/dev/null

ns=qv-stall$$
work=$(mktemp -d /tmp/quorvex-stall.XXXXXX)
service=
cleanup() {
  if [ -n "$service" ]; then
    kill -INT "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

mkdir -p "$work/Quorvex"
# A backend that is not there: the status cycle fails at once and stays quiet.
cat >"$work/Quorvex/config.json" <<JSON
{"api_origin": "http://127.0.0.1:9", "policy_url": "http://127.0.0.1:9/p", "probe_target": "127.0.0.1", "interval_seconds": 3600}
JSON
chown -R 65534:65534 "$work/Quorvex"
chmod 755 "$work"

ip netns exec "$ns" env ProgramData="$work" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  build/release/quorvex -config "$work/Quorvex/config.json" &
service=$!
ip netns exec "$ns" node bench/stall_probe.mjs "$connections" "$samples" ${QV_BENCH_JSON:+"$QV_BENCH_JSON"}
