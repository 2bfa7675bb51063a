#!/usr/bin/env bash
# Static-file throughput: one web directory served by nginx, by our HTTP layer alone
# (bench/tools/static_server) and by the real program (taviro-web-full, no modules), each loaded in
# turn by bench/tools/loadgen; prints requests/s and latency of each and the ratios to nginx.
#
#   bench/static.sh [BUILD_DIR]        default build/release
#   env: DURATION=10 CONNS=32 FILE=/index.html SERVER_CPU=0 CLIENT_CPU=1 PORT_BASE=<random>
#
# The servers run on one CPU and the load generator on another (taskset), nginx with one worker
# process. The real program applies its per-address rate limit to every request, static files
# included; loadgen spreads its connections over CONNS source addresses, and answers refused by the
# limiter show in the not_ok column.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${TAVIRO_BUILD_DIR:-build/release}}
duration=${DURATION:-10}
conns=${CONNS:-32}
file=${FILE:-/index.html}
server_cpu=${SERVER_CPU:-0}
client_cpu=${CLIENT_CPU:-1}
base=${PORT_BASE:-$((20000 + RANDOM % 20000))}

for exe in loadgen static_server taviro-web-full; do
  [ -x "$build/bench/$exe" ] || [ -x "$build/$exe" ] || { echo "static.sh: build $exe first ($build)" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "static.sh: nginx is missing (scripts/install-deps)" >&2; exit 1; }
loadgen=$build/bench/loadgen
static_server=$build/bench/static_server

work=$(mktemp -d /tmp/taviro-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/web" "$work/web"
[ -f "$work/web${file}" ] || { echo "static.sh: $file is not in web/" >&2; exit 1; }
size=$(stat -c %s "$work/web${file}")

wait_port() {
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "static.sh: nothing listens on port $1" >&2
  exit 1
}

run_load() {  # port -> the RESULT line of loadgen
  taskset -c "$client_cpu" "$loadgen" --port "$1" --path "$file" -c "$conns" --sources "$conns" \
    -d "$duration" --warmup 1 | tee "$work/load-$1.txt" | grep '^RESULT'
}

field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2"; }

# nginx, own configuration on loopback, not as a service.
ngx_port=$base
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/web;
  }
}
CONF
taskset -c "$server_cpu" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$ngx_port"
ngx=$(run_load "$ngx_port")

# Our HTTP layer alone.
layer_port=$((base + 1))
taskset -c "$server_cpu" "$static_server" "$layer_port" "$work/web" &
pids+=($!)
wait_port "$layer_port"
layer=$(run_load "$layer_port")

# The real program.
bin_port=$((base + 2))
cat > "$work/config.json" <<JSON
{"server": {"port": "$bin_port"}, "database": {"path": "$work/taviro.db"}, "web": {"path": "$work/web"},
 "log": {"path": "$work/taviro.log"}, "modules": {}}
JSON
(cd "$work" && TAVIRO_CONFIG="$work/config.json" exec taskset -c "$server_cpu" "$build/taviro-web-full" >/dev/null) &
pids+=($!)
wait_port "$bin_port"
binary=$(run_load "$bin_port")

printf '\nGET %s (%s bytes), %s connections from %s addresses, %s s, server on CPU %s, loadgen on CPU %s\n' \
  "$file" "$size" "$conns" "$conns" "$duration" "$server_cpu" "$client_cpu"
printf '%-26s %12s %10s %10s %8s %8s\n' server requests/s p50_ms p99_ms not_ok errors
for row in "nginx:$ngx" "taviro HTTP layer:$layer" "taviro-web-full:$binary"; do
  name=${row%%:*}; r=${row#*:}
  printf '%-26s %12s %10s %10s %8s %8s\n' "$name" "$(field rps "$r")" "$(field p50_ms "$r")" \
    "$(field p99_ms "$r")" "$(field not_ok "$r")" "$(field errors "$r")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'throughput ratio to nginx: HTTP layer %s, program %s\n' \
  "$(ratio "$(field rps "$layer")" "$(field rps "$ngx")")" "$(ratio "$(field rps "$binary")" "$(field rps "$ngx")")"
printf 'p99 ratio to nginx:        HTTP layer %s, program %s\n' \
  "$(ratio "$(field p99_ms "$layer")" "$(field p99_ms "$ngx")")" "$(ratio "$(field p99_ms "$binary")" "$(field p99_ms "$ngx")")"
