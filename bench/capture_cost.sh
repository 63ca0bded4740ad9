#!/usr/bin/env bash
# What watching the PC's traffic costs a player: the running service's CPU
# while a sender beside it sends outbound UDP at fixed rates, against tcpdump
# capturing the same traffic with the same filter on the same device to
# /dev/null, side by side in the same run; and the service's memory after.
#
#   bench/capture_cost.sh [seconds]        (default 20 s per run)
#
# Runs: 10,000 and 100,000 packets/s, each spread over 1,000 short-lived
# destinations (a new thousand every half second) and over 5 destinations
# (a game plus voice). Captured versus sent is read from the 5-destination
# runs, whose packet counts the service reports in full. Needs root; see
# bench/netns_service.sh for the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex devbackend udp_sender >/dev/null

. bench/netns_service.sh
netns_service_start 3600  # no tick during the runs: only capture is measured
netns_watch idle 4

filter='outbound and ip and udp and not dst port 51820 and not dst port 51841'
cpu_seconds() { awk '{print ($14 + $15) / 100}' <(sed 's/^.*) //; s/^/x x /' "/proc/$1/stat"); }
runs=()
run() {  # NAME RATE STREAM
  local name=$1 rate=$2 stream=$3
  ip netns exec "$client" tcpdump -i any -Q out -n -w /dev/null "$filter" 2>"$work/$name.tcpdump" &
  local tcpdump=$!
  pids+=("$tcpdump")
  sleep 1
  local svc0 ref0
  svc0=$(cpu_seconds "$service")
  ref0=$(cpu_seconds "$tcpdump")
  netns_send "$rate" "$seconds" "$stream" >"$work/$name.sent" &
  netns_watch "$name" "$seconds"
  wait $!
  sleep 1  # the last blocks of the kernel ring reach both readers
  local svc1 ref1
  svc1=$(cpu_seconds "$service")
  ref1=$(cpu_seconds "$tcpdump")
  kill -INT "$tcpdump"
  wait "$tcpdump" || true
  local counted=null
  if [[ $stream == 203.0.113.* ]]; then
    # The runs use 203.0.113.10-14 and .20-24: all five and only them.
    local first=${stream%%,*}
    local prefix=${first%?}
    counted=$(ip netns exec "$client" curl -sf http://127.0.0.1:17890/health |
      node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const e=JSON.parse(s).eligible_destinations||{};
        console.log(Object.entries(e).filter(([d])=>d.startsWith(process.argv[1])).reduce((a,[,n])=>a+n,0))})' "$prefix")
  fi
  read -r sent failed <"$work/$name.sent"
  local ref_captured ref_dropped
  ref_captured=$(awk '/packets captured/ {print $1}' "$work/$name.tcpdump")
  ref_dropped=$(awk '/dropped by kernel/ {print $1}' "$work/$name.tcpdump")
  runs+=("{\"name\":\"$name\",\"rate\":$rate,\"seconds\":$seconds,\"sent\":$sent,\"failed\":$failed,\"counted\":$counted,\
\"service_cpu_s\":$(awk "BEGIN {print $svc1 - $svc0}"),\"tcpdump_cpu_s\":$(awk "BEGIN {print $ref1 - $ref0}"),\
\"tcpdump_captured\":${ref_captured:-null},\"tcpdump_dropped\":${ref_dropped:-null}}")
  sleep 2
}
run spread10k 10000 198.18.0.0,131072,1000,500
run few10k 10000 203.0.113.10,5,5,0
run spread100k 100000 198.18.0.0,131072,1000,500
run few100k 100000 203.0.113.20,5,5,0
netns_watch after100k 2

summary=$(printf '%s,' "${runs[@]}")
summary="{\"runs\":[${summary%,}],\"after\":$(cat "$work/after100k.json"),\"idle\":$(cat "$work/idle.json")}"
[ -n "${QV_BENCH_JSON:-}" ] && echo "$summary" >"$QV_BENCH_JSON"
echo "$summary"
