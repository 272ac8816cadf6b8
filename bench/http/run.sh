#!/usr/bin/env bash
# The real program (`Keldaro -headless`, release build) against nginx with its access log on, in
# the same run: wrk throughput and p99 at 64 and at 1,000 keep-alive connections, the program's
# thread count after the 1,000-connection run, and the latency of a first request on a fresh
# connection. Usage: run.sh BUILD_DIR
# The binary is $KELDARO_BIN, else $BENCH_RELEASE_DIR/Keldaro, else BUILD_DIR/Keldaro.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# A network namespace of its own: the program's single-instance socket and the ports cannot meet
# another copy running on this machine. Falls back to the host's when unshare is not allowed.
if [[ -z ${BENCH_HTTP_NETNS:-} ]] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  exec env BENCH_HTTP_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

bin=${KELDARO_BIN:-}
if [[ -z $bin ]]; then
  if [[ -n ${BENCH_RELEASE_DIR:-} && -x $BENCH_RELEASE_DIR/Keldaro ]]; then bin=$BENCH_RELEASE_DIR/Keldaro; else bin=$build/Keldaro; fi
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
ours_pid=
cleanup() {
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNECTIONS:-64}
many=${BENCH_MANY_CONNECTIONS:-1000}
fresh=${BENCH_FRESH_CONNECTIONS:-300}
ulimit -n 65536 2>/dev/null || true
route=/api/v1/system/runtime

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0; sleep 0.05; done; echo "nothing answers on $1" >&2; return 1; }

# The program from a scratch folder of its own: it writes data/, runtime.json and its log there.
ours=$(free_port)
mkdir -p "$work/keldaro"
printf 'server:\n  host: 127.0.0.1\n  mode: release\n' > "$work/keldaro/config.yaml"
(cd "$work/keldaro" && exec "$bin" -headless -port "$ours" -config "$work/keldaro/config.yaml" >/dev/null 2>&1) &
ours_pid=$!
wait_port "$ours" "$route"

anchor=$(free_port)
mkdir -p "$work/www${route%/*}"
curl -s "http://127.0.0.1:$ours$route" > "$work/www$route"
cat > "$work/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$anchor; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$anchor" "$route"

# A run that met errors or non-2xx answers says so on standard error: its figures mean little.
run_wrk() {
  local out
  out=$(wrk -t"$threads" -c"$2" -d"${duration}s" --latency "http://127.0.0.1:$1$route")
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s/^/port $1 -c$2: /" >&2 || true
  echo "$out"
}
# Requests/s and p99 in milliseconds.
parse() {
  awk '/requests in/ {n=$1} /Requests\/sec/ {rps=$2}
       /^ +99%/ {v=$2; u=v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
                 p99 = u=="us" ? v/1000 : u=="s" ? v*1000 : v}
       END {printf "%s %.3f %s\n", rps, p99, n}'
}
# CPU seconds (user + system) used so far by a process and, with a second argument, its children.
cpu_of() {
  local pids=$1 total=0 tick
  [[ -n ${2:-} ]] && pids="$pids $(pgrep -P "$1" | tr '\n' ' ')"
  tick=$(getconf CLK_TCK)
  for p in $pids; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  python3 -c "print($total / $tick)"
}
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

echo "binary: $bin"
nginx_pid=$(cat "$work/nginx.pid")
# CPU per request: the figure a loaded machine disturbs least.
per_request() { python3 -c "print(f'{($2 - $1) / $3 * 1e6:.1f}')"; }
for c in "$conns" "$many"; do
  cpu0=$(cpu_of "$ours_pid")
  read -r our_rps our_p99 our_n < <(run_wrk "$ours" "$c" | parse)
  our_cpu=$(per_request "$cpu0" "$(cpu_of "$ours_pid")" "$our_n")
  [[ $c == "$many" ]] && our_threads=$(threads_of "$ours_pid")
  cpu0=$(cpu_of "$nginx_pid" children)
  read -r ng_rps ng_p99 ng_n < <(run_wrk "$anchor" "$c" | parse)
  ng_cpu=$(per_request "$cpu0" "$(cpu_of "$nginx_pid" children)" "$ng_n")
  echo "-c$c keldaro: ${our_rps} req/s, p99 ${our_p99} ms, ${our_cpu} us CPU per request"
  echo "-c$c nginx:   ${ng_rps} req/s, p99 ${ng_p99} ms, ${ng_cpu} us CPU per request"
  echo "-c$c throughput ratio (keldaro/nginx): $(ratio "$our_rps" "$ng_rps")  (target >= $([[ $c == "$many" ]] && echo 0.6 || echo 0.8))"
  echo "-c$c p99 ratio (keldaro/nginx): $(ratio "$our_p99" "$ng_p99")  (target <= 2 at $many)"
done
echo "keldaro threads after the $many-connection run: ${our_threads}  (target < 100)"

# First request on a new connection: connect, send, read the whole answer; the median of many,
# the two servers taking turns so a change in load falls on both.
python3 "$here/first_request.py" "$ours" "$anchor" "$route" "$fresh"
