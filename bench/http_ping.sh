#!/usr/bin/env bash
# Drives GET /api/v1/system/ping of the service with wrk and, in the same
# run, the same load against the HTTP front alone (the same body, without
# the framework's steps) and against a static file served by nginx with as
# many workers as the service has event-loop threads, once with its access
# log off and once with it on (the service writes a request-log line for
# every request). At each connection count the targets take turns for
# ROUNDS rounds; it prints the median requests per second and latency
# percentiles of each, with the load average seen during the rounds.
# Before the load it prints the idle memory (RSS and Pss) of the service
# beside prometheus-node-exporter's, and the figures of the hostile-client
# checks in bench/http_front_checks.py.
#
#   bench/http_ping.sh [path to the vantora program]
#
# Without an argument the programs are built in Release mode under
# build-bench/ (with the benchmarks, for the front-alone server). Everything listens on 127.0.0.1 and stops by itself.
# DURATION (default 10s), CONNECTIONS ("16 1000"), THREADS (4), ROUNDS (3)
# and LOOP_THREADS (the service's default: the cores, at most 4) tune the
# load. RESULTS, when set, names a file that gets one tab-separated line per
# connection count and target: connections, target (service, front, nginx
# or nginx-log), the median requests per second and the median 99th
# percentile latency in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

duration=${DURATION:-10s}
connection_counts=${CONNECTIONS:-16 1000}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
cores=$(nproc)
loop_threads=${LOOP_THREADS:-$((cores < 4 ? cores : 4))}

for tool in wrk nginx curl python3 prometheus-node-exporter; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || [[ -x /usr/bin/$tool ]] ||
    { echo "missing: $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
exporter_bin=$(command -v prometheus-node-exporter || echo /usr/bin/prometheus-node-exporter)
ulimit -n "$(ulimit -Hn)"

program=${1:-}
if [[ -z "$program" ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORA_BUILD_TESTS=OFF \
    -DVANTORA_BUILD_BENCH=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build build-bench -j "${JOBS:-3}" --target vantora vantora_bench_http_front >/dev/null
  program=build-bench/cmd/vantora/vantora
fi
front_program=$(dirname "$program")/../../bench/vantora_bench_http_front

work=$(mktemp -d)
service_pid=""
nginx_pid=""
exporter_pid=""
front_pid=""
cleanup() {
  stop_child "$front_pid"
  stop_child "$service_pid"
  stop_child "$nginx_pid" QUIT
  stop_child "$exporter_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The service, with a home of its own and its id from the environment.
home="$work/home"
mkdir -p "$home/var/etc/security"
openssl rand -hex 32 >"$home/var/etc/security/master.key"
openssl rand -hex 32 >"$home/var/etc/security/join.key"
service_port=$(free_port)
KQ_PRODUCT_HOME="$home" KQ_VANTORA_PARENT_SERVICE=kqdv@bench KQ_VANTORA_HTTPPORT="$service_port" \
  KQ_VANTORA_LISTENADDR=127.0.0.1 KQ_VANTORA_LOGGING_APPLICATION_CONSOLE=false \
  KQ_VANTORA_HTTP_LOOPTHREADS="$loop_threads" \
  "$program" >"$work/service.out" 2>&1 &
service_pid=$!
service_url="http://127.0.0.1:$service_port/api/v1/system/ping"
wait_for "$service_url"

# nginx serving the same body as a static file, one worker per loop thread,
# on one port without and on another with its access log.
nginx_port=$(free_port)
nginx_log_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"code":"OK"}' >"$work/www/ping"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $loop_threads;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$nginx_log_port;
    root $work/www;
    access_log $work/nginx/access.log;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/ping"
nginx_log_url="http://127.0.0.1:$nginx_log_port/ping"
wait_for "$nginx_url"
wait_for "$nginx_log_url"

front_url=""
if [[ -x "$front_program" ]]; then
  front_port=$(free_port)
  "$front_program" "$front_port" "$loop_threads" >"$work/front.out" 2>&1 &
  front_pid=$!
  front_url="http://127.0.0.1:$front_port/api/v1/system/ping"
  wait_for "$front_url"
fi

exporter_port=$(free_port)
"$exporter_bin" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.out" 2>&1 &
exporter_pid=$!
wait_for "http://127.0.0.1:$exporter_port/metrics"

echo "$cores cores; the service and nginx each with $loop_threads event-loop threads/workers"
echo
echo "idle memory, after start and one request each:"
printf '  %-26s %s\n' "vantora" "$(memory "$service_pid")"
printf '  %-26s %s\n' "prometheus-node-exporter" "$(memory "$exporter_pid")"
echo
echo "hostile-client checks (figures, not assertions):"
python3 bench/http_front_checks.py 127.0.0.1 "$service_port" "$service_pid" | sed 's/^/  /'
echo

rps() { awk '/Requests\/sec/ { print $2 }' "$1"; }
errors() { awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' "$1"; }
# wrk writes latencies as 812.00us, 1.25ms, 2.01s or 1.50m.
in_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    f = u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1
    printf "%.3f", n * f }'
}
# One wrk run as "req/s p50 p75 p90 p99", latencies in milliseconds.
figures() {
  printf '%s' "$(rps "$1")"
  for p in 50% 75% 90% 99%; do
    printf ' %s' "$(in_ms "$(awk -v l="$p" '$1 == l { print $2 }' "$1")")"
  done
  echo
}
# The median of each column of the lines on standard input.
medians() {
  awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i + 0; n = NF }
       END {
         for (i = 1; i <= n; i++) {
           for (a = 1; a <= NR; a++) c[a] = v[i, a]
           for (a = 1; a <= NR; a++) for (b = a + 1; b <= NR; b++) if (c[b] < c[a]) { t = c[a]; c[a] = c[b]; c[b] = t }
           m = NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2
           printf "%s%s", (i > 1 ? " " : ""), m
         }
         print ""
       }'
}

targets="service nginx nginx-log"
[[ -n "$front_url" ]] && targets="service front nginx nginx-log"
url_of() {
  case $1 in
    service) echo "$service_url" ;;
    front) echo "$front_url" ;;
    nginx) echo "$nginx_url" ;;
    nginx-log) echo "$nginx_log_url" ;;
  esac
}
label_of() {
  case $1 in
    service) echo "vantora GET /api/v1/system/ping" ;;
    front) echo "HTTP front alone, same body" ;;
    nginx) echo "nginx static file" ;;
    nginx-log) echo "nginx static file, access log on" ;;
  esac
}

# A short warm-up for each, then rounds in which the targets take turns, so
# that a change in the machine's load falls on all of them alike.
for name in $targets; do wrk -t1 -c4 -d2s "$(url_of "$name")" >/dev/null; done
for connections in $connection_counts; do
  t=$((threads < connections ? threads : connections))
  loads=""
  for name in $targets; do : >"$work/$name.runs"; done
  for round in $(seq 1 "$rounds"); do
    loads="$loads $(cut -d' ' -f1 /proc/loadavg)"
    for name in $targets; do
      f="$work/$name.$round.wrk"
      wrk -t"$t" -c"$connections" -d"$duration" --latency "$(url_of "$name")" >"$f"
      figures "$f" >>"$work/$name.runs"
      e=$(errors "$f"); [[ -n "$e" ]] && echo "  $name, round $round: $e"
    done
  done
  echo "wrk -t$t -c$connections -d$duration, all on 127.0.0.1, median of $rounds rounds" \
    "(load average at each round:$loads)"
  printf '%-34s %12s %10s %10s %10s %10s\n' "target" "req/s" "p50 ms" "p75 ms" "p90 ms" "p99 ms"
  for name in $targets; do
    read -r r p50 p75 p90 p99 < <(medians <"$work/$name.runs")
    echo "$r" >"$work/$name.median"
    printf '%-34s %12.0f %10.3f %10.3f %10.3f %10.3f\n' "$(label_of "$name")" "$r" "$p50" "$p75" \
      "$p90" "$p99"
    if [[ -n "${RESULTS:-}" ]]; then
      printf '%s\t%s\t%s\t%s\n' "$connections" "$name" "$r" "$p99" >>"$RESULTS"
    fi
  done
  for name in $targets; do
    [[ $name == nginx ]] && continue
    awk -v s="$(cat "$work/$name.median")" -v n="$(cat "$work/nginx.median")" \
      -v l="$(label_of "$name")" 'BEGIN { printf "%s / nginx: %.2f\n", l, s / n }'
  done
  echo
done
echo "vantora threads after the load: $(awk '$1 == "Threads:" { print $2 }' "/proc/$service_pid/status")"
