#!/usr/bin/env bash
# Dashboard card route against nginx: the real program (taviro-web-full with auth and system) serving
# /api/widgets/system/cpu to a signed-in client, and nginx serving a file of the same size, each
# loaded in turn by bench/tools/loadgen from many loopback source addresses; prints requests/s and
# latency of both and the ratios.
#
#   bench/cards.sh [BUILD_DIR]         default build/release
#   env: DURATION=10 CONNS=1024 RATE=0 CARD=/api/widgets/system/cpu SERVER_CPU=0 CLIENT_CPU=1
#
# Every connection has its own source address, so the rate limiter (50 requests per 5 s per address)
# stays out of the way as long as each connection makes fewer than 10 requests/s: with CONNS
# connections that holds below CONNS x 10 requests/s in all. Refusals would show in not_ok.
# RATE > 0 polls at that many requests/s per connection instead of as fast as possible.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-${TAVIRO_BUILD_DIR:-build/release}}")
duration=${DURATION:-10}
conns=${CONNS:-1024}
rate=${RATE:-0}
card=${CARD:-/api/widgets/system/cpu}
server_cpu=${SERVER_CPU:-0}
client_cpu=${CLIENT_CPU:-1}
base=$((20000 + RANDOM % 20000))

for exe in bench/loadgen taviro-web-full; do
  [ -x "$build/$exe" ] || { echo "cards.sh: build $exe first ($build)" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "cards.sh: nginx is missing (scripts/install-deps)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d /tmp/taviro-cards.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 1000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "cards.sh: nothing listens on port $1" >&2
  exit 1
}

# The program with an account database and one administrator.
bin_port=$base
/usr/bin/python3 - "$root" "$work" <<'PY'
import sqlite3, sys, bcrypt
root, work = sys.argv[1], sys.argv[2]
con = sqlite3.connect(f"{work}/taviro.db")
for name in ("schema.sql", "seed.sql"):
    con.executescript(open(f"{root}/db/{name}").read())
con.execute("INSERT INTO t_users (username, password, role_id, active) VALUES ('admin', ?, 1, 1)",
            (bcrypt.hashpw(b"bench-pass", bcrypt.gensalt(rounds=10)).decode(),))
con.commit()
PY
mkdir -p "$work/web"
cat > "$work/config.json" <<JSON
{"server": {"port": "$bin_port"}, "database": {"path": "$work/taviro.db"}, "web": {"path": "$work/web"},
 "log": {"path": "$work/taviro.log"}, "modules": {"auth": {"enabled": true}, "system": {"enabled": true}}}
JSON
(cd "$work" && TAVIRO_CONFIG="$work/config.json" exec taskset -c "$server_cpu" "$build/taviro-web-full" >/dev/null) &
pids+=($!)
wait_port "$bin_port"

# Sign in once (from an address of its own) and keep the card's answer as nginx's file.
cookie=$(/usr/bin/python3 - "$bin_port" "$card" "$work/web/card.json" <<'PY'
import http.client, json, sys
port, card, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, source_address=("127.0.0.99", 0))
c.request("POST", "/api/auth/login", body=json.dumps({"username": "admin", "password": "bench-pass"}),
          headers={"Content-Type": "application/json"})
r = c.getresponse(); r.read()
assert r.status == 200, r.status
cookie = "; ".join(h.split(";", 1)[0] for k, h in r.getheaders() if k.lower() == "set-cookie")
c.request("GET", card, headers={"Cookie": cookie})
r = c.getresponse(); body = r.read()
assert r.status == 200, (r.status, body)
open(out, "wb").write(body)
print(cookie)
PY
)
size=$(stat -c %s "$work/web/card.json")

ngx_port=$((base + 1))
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
worker_rlimit_nofile 65536;
http {
  default_type application/json;
  access_log off;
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

run_load() {  # port path [cookie] -> the RESULT line
  local extra=()
  [ -n "${3:-}" ] && extra=(--cookie "$3")
  taskset -c "$client_cpu" "$build/bench/loadgen" --port "$1" --path "$2" "${extra[@]}" -c "$conns" \
    --sources "$conns" --rate "$rate" -d "$duration" --warmup 1 | grep '^RESULT'
}
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2"; }

ngx=$(run_load "$ngx_port" /card.json)
ours=$(run_load "$bin_port" "$card" "$cookie")

printf '\nGET %s (%s bytes) vs nginx /card.json (same bytes); %s connections from %s addresses, rate %s/conn (0: closed loop), %s s; server on CPU %s, loadgen on CPU %s\n' \
  "$card" "$size" "$conns" "$conns" "$rate" "$duration" "$server_cpu" "$client_cpu"
printf '%-18s %12s %10s %10s %8s %8s\n' server requests/s p50_ms p99_ms not_ok errors
for row in "nginx:$ngx" "taviro-web-full:$ours"; do
  name=${row%%:*}; r=${row#*:}
  printf '%-18s %12s %10s %10s %8s %8s\n' "$name" "$(field rps "$r")" "$(field p50_ms "$r")" \
    "$(field p99_ms "$r")" "$(field not_ok "$r")" "$(field errors "$r")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
printf 'throughput ratio to nginx: %s   p99 ratio to nginx: %s\n' \
  "$(ratio "$(field rps "$ours")" "$(field rps "$ngx")")" "$(ratio "$(field p99_ms "$ours")" "$(field p99_ms "$ngx")")"
