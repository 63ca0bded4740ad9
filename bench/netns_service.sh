# Sourced by the soak benchmarks: two network namespaces made for one run and
# removed on every way out, the development backend and the service (real
# capture, as root) on the client side. The other side answers for the game
# servers (203.0.113.0/24) and the hosts of churn (198.18.0.0/15) as local
# addresses, so nothing sent ever leaves the two namespaces.
#
# After `netns_service_start INTERVAL`: $client, $work, $service (its pid),
# and $work/commands.log with one line for every command the service ran.

client=qv-soak-c$$
net=qv-soak-n$$
work=$(mktemp -d /tmp/quorvex-soak.XXXXXX)
pids=()
netns_service_cleanup() {
  if ! kill -0 "${service:-0}" 2>/dev/null && [ -s "$work/service.err" ]; then
    echo "the service ended early:" >&2
    cat "$work/service.err" >&2
  fi
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$net" 2>/dev/null || true
  rm -rf "$work"
}
trap netns_service_cleanup EXIT

netns_service_start() {
  local interval=$1
  ip netns add "$client"
  ip netns add "$net"
  ip link add qvsoak0 netns "$client" type veth peer name qvsoak1 netns "$net"
  ip -n "$client" addr add 198.51.100.1/24 dev qvsoak0
  ip -n "$net" addr add 198.51.100.2/24 dev qvsoak1
  for ns in "$client" "$net"; do ip -n "$ns" link set lo up; done
  ip -n "$client" link set qvsoak0 up
  ip -n "$net" link set qvsoak1 up
  ip -n "$client" route add default via 198.51.100.2
  ip -n "$net" route add local 203.0.113.0/24 dev lo
  ip -n "$net" route add local 198.18.0.0/15 dev lo

  # Every command the service runs is counted by name on its way through.
  mkdir -p "$work/shim" "$work/Quorvex"
  local tool real
  for tool in ip ping wg wg-quick; do
    real=$(command -v "$tool" || echo /bin/false)
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexec "%s" "$@"\n' "$tool" "$work/commands.log" "$real" >"$work/shim/$tool"
    chmod +x "$work/shim/$tool"
  done
  : >"$work/commands.log"

  ip netns exec "$client" build/release/tools/devbackend/devbackend --port 0 >"$work/backend.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q listening "$work/backend.out" && break; sleep 0.1; done
  local origin
  origin=$(sed -n 's/^listening on //p' "$work/backend.out")
  [ -n "$origin" ] || { echo "the development backend did not start" >&2; exit 1; }
  # DIRECT only: decisions measure, releases only take host routes back.
  cat >"$work/Quorvex/config.json" <<JSON
{"api_origin": "$origin", "policy_url": "$origin/v1/policy", "probe_target": "198.51.100.2", "interval_seconds": $interval}
JSON
  ip netns exec "$client" env ProgramData="$work" PATH="$work/shim:$PATH" \
    build/release/quorvex -config "$work/Quorvex/config.json" 2>"$work/service.err" &
  service=$!
  pids+=("$service")
}

# Sends with bench/udp_sender from the client side; prints "sent failed".
netns_send() { ip netns exec "$client" build/release/bench/udp_sender "$@"; }
# Samples the service for a while (bench/service_watch.mjs): PHASE SECONDS.
netns_watch() { ip netns exec "$client" node bench/service_watch.mjs "$service" "$1" "$2" 203.0.113. "$work/$1.json"; }
