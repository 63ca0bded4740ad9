#!/usr/bin/env bash
# Load on the local API: /health of the service against nginx serving the
# same JSON body as a static file, both on 127.0.0.1, both loaded by wrk with
# the same settings in one run. Prints both request rates, their ratio, and
# the service's resident memory while idle and after the load.
#
#   bench/http_load.sh [seconds] [connections]
#
# The service runs as an unprivileged user, so it has no rights to capture.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-50}

scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex >/dev/null

work=$(mktemp -d /tmp/quorvex-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/Quorvex" "$work/www" "$work/nginx"
# A backend that is not there: the status cycle fails at once and stays quiet.
cat > "$work/Quorvex/config.json" <<JSON
{"api_origin": "http://127.0.0.1:9", "policy_url": "http://127.0.0.1:9/p", "probe_target": "127.0.0.1", "interval_seconds": 3600}
JSON
chown -R 65534:65534 "$work/Quorvex"
chmod 755 "$work"

ProgramData="$work" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  build/release/quorvex -config "$work/Quorvex/config.json" &
service=$!
pids+=("$service")
for _ in $(seq 1 100); do
  curl -sf -o "$work/www/health" http://127.0.0.1:17890/health && break
  sleep 0.1
done
[ -s "$work/www/health" ] || { echo "the service did not answer" >&2; exit 1; }
sleep 1  # let the first status cycle finish
curl -sf -o "$work/www/health" http://127.0.0.1:17890/health

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:17891;
    location = /health { default_type application/json; alias $work/www/health; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service/status"; }
idle=$(rss)
rate() {
  wrk -t1 -c"$connections" -d"${seconds}s" -H "Host: $2" "$1" | awk '/^Requests\/sec/ {print $2}'
}
service_rate=$(rate http://127.0.0.1:17890/health 127.0.0.1:17890)
nginx_rate=$(rate http://127.0.0.1:17891/health 127.0.0.1:17891)
loaded=$(rss)

if [ -n "${QV_BENCH_JSON:-}" ]; then
  printf '{"service_rps": %s, "nginx_rps": %s, "rss_idle_kb": %s, "rss_loaded_kb": %s}\n' \
    "$service_rate" "$nginx_rate" "$idle" "$loaded" >"$QV_BENCH_JSON"
fi
awk -v s="$service_rate" -v n="$nginx_rate" -v i="$idle" -v l="$loaded" 'BEGIN {
  printf "service /health      %12.0f requests/s\n", s
  printf "nginx static file    %12.0f requests/s\n", n
  printf "ratio                %12.2f (goal >= 0.5)\n", s / n
  printf "resident idle        %12.1f MB (goal <= 10)\n", i / 1024
  printf "resident after load  %12.1f MB\n", l / 1024
}'
