#!/usr/bin/env bash
# Requests per second and p99 latency of a small JSON route with keep-alive, against nginx serving
# the same JSON as a static file on loopback. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill $(cat $work/nginx.pid) 2>/dev/null; rm -rf "$work"' EXIT
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNECTIONS:-64}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0; sleep 0.05; done; echo "nothing answers on $1" >&2; return 1; }

ours=$(free_port)
"$build/bench/http/bench_http_server" "$ours" "$work/keldaro.log" &
wait_port "$ours" /api/v1/system/runtime

anchor=$(free_port)
mkdir -p "$work/www/api/v1/system"
curl -s "http://127.0.0.1:$ours/api/v1/system/runtime" > "$work/www/api/v1/system/runtime"
cat > "$work/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$anchor; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$anchor" /api/v1/system/runtime

run_wrk() { wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$1/api/v1/system/runtime"; }
parse() { awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} END {print rps, p99}'; }

read -r our_rps our_p99 < <(run_wrk "$ours" | parse)
read -r ng_rps ng_p99 < <(run_wrk "$anchor" | parse)
ratio=$(python3 -c "print(f'{$our_rps/$ng_rps:.2f}')")
echo "keldaro: ${our_rps} req/s, p99 ${our_p99}"
echo "nginx:   ${ng_rps} req/s, p99 ${ng_p99}"
echo "ratio (keldaro/nginx throughput): ${ratio}  (target >= 0.5)"
