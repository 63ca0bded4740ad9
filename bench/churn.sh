#!/usr/bin/env bash
# The service on a PC that talks to thousands of hosts: outbound UDP at a
# fixed rate, half to 20 busy game servers and half to ever new hosts, for a
# bounded time, then silence while every destination expires. Reports the
# service's memory (peak and after the traffic, against idle), its CPU, the
# commands its releases ran and how far updated_at lagged behind the clock.
#
#   bench/churn.sh [seconds] [packets/s]        (default 300 s at 5,000/s)
#
# Needs root. Everything runs inside two network namespaces made for the run
# (bench/netns_service.sh): the service with real capture, the development
# backend and the sender on one side, the addresses they reach on the other.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
rate=${2:-5000}
interval=5

scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex devbackend udp_sender >/dev/null

. bench/netns_service.sh
netns_service_start "$interval"
netns_watch idle 4

# Half to 20 game servers; half to hosts each seen about once, 2,500 new
# ones a second at 5,000 packets/s.
netns_send "$rate" "$seconds" 203.0.113.10,20,20,0 "198.18.0.0,131072,$((rate / 2)),1000" >"$work/sent.out" &
sender=$!
netns_watch traffic "$seconds"
wait "$sender"
# Expiry needs 30 s of silence plus up to one interval; then one more tick.
netns_watch after $((30 + 3 * interval))

decisions=$(( $(grep -c '^ping .*203\.0\.113\.' "$work/commands.log" || true) / 5 ))
route_dels=$(grep -c '^ip route del' "$work/commands.log" || true)
release_commands=$(( route_dels - decisions ))
read -r sent failed <"$work/sent.out"
summary=$(node -e '
  const [dir, sent, failed, decisions, releases, seconds, rate, interval] = process.argv.slice(1);
  const r = (p) => JSON.parse(require("fs").readFileSync(`${dir}/${p}.json`, "utf8"));
  const idle = r("idle"), traffic = r("traffic"), after = r("after");
  console.log(JSON.stringify({ seconds: +seconds, rate: +rate, interval: +interval, sent: +sent, failed: +failed,
    decisions: +decisions, release_commands: +releases,
    rss_idle_kb: idle.rss_end_kb, anon_idle_kb: idle.anon_end_kb,
    rss_peak_kb: Math.max(traffic.rss_peak_kb, after.rss_peak_kb), anon_peak_kb: Math.max(traffic.anon_peak_kb, after.anon_peak_kb),
    rss_final_kb: after.rss_end_kb, anon_final_kb: after.anon_end_kb,
    cpu_pct: 100 * traffic.cpu_s / traffic.wall_s, cpu_after_pct: 100 * after.cpu_s / after.wall_s,
    max_lag_s: Math.max(traffic.max_lag_s, after.max_lag_s), busy_min: traffic.busy_min, busy_max: traffic.busy_max,
    unanswered: traffic.unanswered + after.unanswered, eligible_end: after.eligible_end }));
' "$work" "$sent" "$failed" "$decisions" "$release_commands" "$seconds" "$rate" "$interval")
[ -n "${QV_BENCH_JSON:-}" ] && echo "$summary" >"$QV_BENCH_JSON"
echo "$summary"
