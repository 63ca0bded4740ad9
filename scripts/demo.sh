#!/usr/bin/env bash
# The main job on one machine: the service against the bundled development
# backend. Builds what is needed, starts the backend on 127.0.0.1, enrols the
# device and downloads its profiles into a demo data folder, then runs the
# service in the foreground. Ctrl+C stops both.
#
# The backend's relays are not real, so the service runs without the rights to
# capture traffic (its status says why) and never steers a real destination.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex devbackend

bin=build/release
data=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
backend_out="$data/backend.out"
invite="DEMO-CODE"

# An unprivileged account: no capture rights, and no way to touch tunnels or routes.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chown 65534:65534 "$data"
fi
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

export ProgramData="$data"
config="$data/Quorvex/config.json"
"${as_user[@]}" mkdir -m 700 -p "$data/Quorvex"
"${as_user[@]}" sh -c "cat > '$config'" <<JSON
{
  "api_origin": "$origin",
  "policy_url": "$origin/v1/policy",
  "probe_target": "127.0.0.1",
  "interval_seconds": 10
}
JSON

"${as_user[@]}" "$bin/quorvex" -config "$config" -enroll "$invite"
"${as_user[@]}" "$bin/quorvex" -config "$config" -connect
"${as_user[@]}" "$bin/quorvex" -config "$config" -check >/dev/null

echo "Control page: http://127.0.0.1:17890/  (Ctrl+C to stop)"
"${as_user[@]}" "$bin/quorvex" -config "$config" &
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
