#!/usr/bin/env bash
# The real job on one machine, as root: a client, a relay and a game server in
# network namespaces of their own, joined through a "wan" whose delay line
# makes the direct path slow (20 ms each way) and the path to the relay fast
# (5 ms). The relay is a real WireGuard peer (wireguard-go); the development
# backend hands it out; the service runs in the client namespace with real
# capture while a game client there sends 1000 UDP datagrams to the game.
#
#   client c-dir 198.51.100.1 =[20 ms]= game g-dir 198.51.100.2
#   client c-tun 198.18.0.1   =[ 5 ms]= relay r-out 198.18.0.2 --- game
#   game address 203.0.113.7; relay tunnel 10.8.0.1, the device's 10.8.0.2
#
# The control page and /health are forwarded from this machine's
# 127.0.0.1:17890 into the client namespace. Ctrl+C removes everything this
# run made: processes, tunnels, namespaces, files.
# Usage: relay.sh BUILD_FOLDER
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/config.sh"
py=/usr/bin/python3

P=qvd$(($$ % 100000))
C=$P-client R=$P-relay G=$P-game W=$P-wan
RELAY_ID=${P}c RELAY_TUN=${P}r   # interface names: machine-wide, at most 15 characters
GAME=203.0.113.7 PORT=17890
for ns in $C $R $G $W; do [ ! -e "/run/netns/$ns" ] || { echo "demo: $ns exists" >&2; exit 1; }; done
if (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null; then
  echo "demo: something on this machine already listens on 127.0.0.1:$PORT (a running quorvex?)" >&2
  exit 1
fi

data=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
made_ns=() pids=()
made_wg_dir=0
[ -d /var/run/wireguard ] || made_wg_dir=1

teardown() {
  trap - INT TERM EXIT
  set +e
  # TERM: background jobs of a script ignore SIGINT, and Python keeps ignoring it.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Deleting a wireguard-go interface ends its process; what still runs in
  # the namespaces after that was started by this run.
  ip -n "$C" link del dev "$RELAY_ID" 2>/dev/null
  ip -n "$R" link del dev "$RELAY_TUN" 2>/dev/null
  local left=() ns
  for _ in $(seq 50); do
    left=()
    for ns in "${made_ns[@]}"; do mapfile -t -O "${#left[@]}" left < <(ip netns pids "$ns" 2>/dev/null); done
    [ ${#left[@]} -eq 0 ] && break
    kill "${left[@]}" 2>/dev/null
    sleep 0.1
  done
  [ ${#left[@]} -eq 0 ] || kill -9 "${left[@]}" 2>/dev/null
  for ns in "${made_ns[@]}"; do ip netns del "$ns"; done
  rm -f "/var/run/wireguard/$RELAY_ID.sock" "/var/run/wireguard/$RELAY_TUN.sock"
  [ "$made_wg_dir" -eq 0 ] || rmdir /var/run/wireguard 2>/dev/null
  rm -rf "$data"
  echo "demo: removed its namespaces, tunnels, processes and files"
}
trap teardown EXIT
trap 'exit 130' INT TERM

wait_line() {  # FILE PATTERN: at most 30 s
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: no '$2' in $1:" >&2; cat "$1" >&2; return 1
}

echo "== network: namespaces $C, $R, $G, $W"
for ns in $C $R $G $W; do
  ip netns add "$ns"
  made_ns+=("$ns")
  ip -n "$ns" link set lo up
done
ip netns exec "$W" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip -n "$C" link add c-dir type veth peer name w-cd netns "$W"
ip -n "$G" link add g-dir type veth peer name w-gd netns "$W"
ip -n "$C" link add c-tun type veth peer name w-ct netns "$W"
ip -n "$R" link add r-out type veth peer name w-rt netns "$W"
ip -n "$R" link add r-game type veth peer name g-rel netns "$G"
ip -n "$C" addr add 198.51.100.1/24 dev c-dir
ip -n "$C" addr add 198.18.0.1/24 dev c-tun
ip -n "$G" addr add 198.51.100.2/24 dev g-dir
ip -n "$G" addr add 198.18.1.2/24 dev g-rel
ip -n "$G" addr add $GAME/32 dev lo
ip -n "$R" addr add 198.18.0.2/24 dev r-out
ip -n "$R" addr add 198.18.1.1/24 dev r-game
for l in "$C c-dir" "$C c-tun" "$G g-dir" "$G g-rel" "$R r-out" "$R r-game" "$W w-cd" "$W w-gd" "$W w-ct" "$W w-rt"; do
  ip -n "${l% *}" link set "${l#* }" up
done
ip -n "$C" route add default via 198.51.100.2 dev c-dir
ip -n "$R" route add $GAME/32 via 198.18.1.2 dev r-game
ip -n "$G" route add 10.8.0.0/24 via 198.18.1.1 dev g-rel
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1

# Background helpers start with a bare `ip netns exec` (it execs the program,
# so $! is the helper itself and Ctrl+C's teardown can end it by pid).
ip netns exec "$W" "$bin/tools/delayline/delayline" 3600 w-cd w-gd 20 w-ct w-rt 5 >"$data/delayline.out" 2>&1 &
pids+=($!)
wait_line "$data/delayline.out" ready   # before the first ARP request crosses it

echo "== relay: WireGuard on 198.18.0.2:51820"
umask 077
relay_private=$(wg genkey)
relay_public=$(wg pubkey <<<"$relay_private")
printf '[Interface]\nPrivateKey = %s\nAddress = 10.8.0.1/32\nListenPort = 51820\n' "$relay_private" >"$data/$RELAY_TUN.conf"
umask 022
ip netns exec "$R" wg-quick up "$data/$RELAY_TUN.conf" >"$data/relay-up.out" 2>&1 || { cat "$data/relay-up.out"; exit 1; }
ip netns exec "$C" ping -n -c 1 -W 5 198.51.100.2 >/dev/null
ip netns exec "$C" ping -n -c 1 -W 5 198.18.0.2 >/dev/null

echo "== backend, enrolment, profiles"
ip netns exec "$C" "$bin/tools/devbackend/devbackend" --port 0 --invite DEMO-CODE \
  --relay "$RELAY_ID,relay-1,198.18.0.2:51820,$relay_public,10.8.0.2/32" >"$data/backend.out" 2>/dev/null &
pids+=($!)
wait_line "$data/backend.out" "^listening on "
origin=$(sed -n 's/^listening on //p' "$data/backend.out")
demo_config "$origin" 5
ip netns exec "$C" "$bin/quorvex" -config "$config" -enroll DEMO-CODE
wait_line "$data/backend.out" "^enrolled "
device_key=$(sed -n 's/^enrolled .* wireguard_public_key //p' "$data/backend.out")
ip netns exec "$R" wg set "$RELAY_TUN" peer "$device_key" allowed-ips 10.8.0.2/32
ip -n "$R" route add 10.8.0.2/32 dev "$RELAY_TUN"
echo "relay: peer $device_key allowed 10.8.0.2/32"
ip netns exec "$C" "$bin/quorvex" -config "$config" -connect

echo "== service in $C (real capture), control page http://127.0.0.1:$PORT/ (Ctrl+C to stop)"
ip netns exec "$C" "$bin/quorvex" -config "$config" &
pids+=($!)
"$py" -u "$here/forward.py" "$C" $PORT >"$data/forward.out" 2>&1 &
pids+=($!)
wait_line "$data/forward.out" ready
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$PORT/health" && break; sleep 0.2; done
curl -fsS "http://127.0.0.1:$PORT/health" | "$py" -c 'import json,sys; s=json.load(sys.stdin); print("health:", "capture " + s.get("capture_error", "on") + ",", "backend_healthy", s["backend_healthy"])'

"$py" -u "$here/watch.py" "http://127.0.0.1:$PORT/health" $GAME &
pids+=($!)
echo "== game client: 1000 datagrams to $GAME:40000, one every 20 ms or so"
ip netns exec "$C" bash -c "for i in \$(seq 1000); do echo x >/dev/udp/$GAME/40000; sleep 0.02; done" &
pids+=($!)
set +e
wait "${pids[-1]}"
echo "== game client stopped: the release follows after 30 s of silence"
wait "${pids[-2]}"
