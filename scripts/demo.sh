#!/usr/bin/env bash
# The main job on one machine. As root: the real job, in network namespaces
# with a real relay (scripts/demo/relay.sh). Otherwise: the service against the
# bundled development backend, whose relays are not real. Builds what is
# needed, starts the backend on 127.0.0.1, enrols the device and downloads its
# profiles into a demo data folder, then runs the service in the foreground.
# Ctrl+C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex devbackend delayline

. scripts/demo/config.sh
bin=build/release
[ "$(id -u)" -ne 0 ] || exec scripts/demo/relay.sh "$bin"
echo "(Not root: the service cannot capture and the relays are made up. As root, this demo"
echo " builds a client, a real WireGuard relay and a game server in network namespaces and"
echo " shows busy game traffic measured, steered through the relay and released.)"
data=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
backend_out="$data/backend.out"
invite="DEMO-CODE"

chmod 755 "$data"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$data"
}
trap cleanup INT TERM EXIT

"$bin/tools/devbackend/devbackend" --port 0 --invite "$invite" >"$backend_out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "^listening on " "$backend_out" 2>/dev/null && break
  sleep 0.1
done
origin=$(sed -n 's/^listening on //p' "$backend_out")
[ -n "$origin" ] || { echo "the development backend did not start" >&2; exit 1; }

demo_config "$origin" 10

"$bin/quorvex" -config "$config" -enroll "$invite"
"$bin/quorvex" -config "$config" -connect
"$bin/quorvex" -config "$config" -check >/dev/null

echo "Control page: http://127.0.0.1:17890/  (Ctrl+C to stop)"
"$bin/quorvex" -config "$config" &
service=$!
pids=("$service" "${pids[@]}")
# Ctrl+C reaches the service directly; a TERM to this script is passed on.
trap 'kill -INT "$service" 2>/dev/null || true' INT TERM
set +e
while :; do
  wait "$service"
  status=$?
  kill -0 "$service" 2>/dev/null || break
done
exit "$status"
