#!/usr/bin/env bash
# Drives GET /api/v1/system/ping of the service with wrk and, in the same
# run, the same load against a static file served by nginx on this machine,
# then prints requests per second and latency percentiles side by side.
#
#   bench/http_ping.sh [path to the vantora program]
#
# Without an argument the program is built in Release mode under
# build-bench/. Everything listens on 127.0.0.1 and stops by itself.
# DURATION (default 10s), CONNECTIONS (64) and THREADS (4) tune the load.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { [[ -x /usr/sbin/$tool ]] || { echo "missing: $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

program=${1:-}
if [[ -z "$program" ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORA_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench --target vantora >/dev/null
  program=build-bench/cmd/vantora/vantora
fi

work=$(mktemp -d)
service_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

wait_for() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not answering: $1" >&2
  return 1
}

# The service, with a home of its own and its id from the environment.
home="$work/home"
mkdir -p "$home/var/etc/security"
openssl rand -hex 32 >"$home/var/etc/security/master.key"
openssl rand -hex 32 >"$home/var/etc/security/join.key"
service_port=$(free_port)
KQ_PRODUCT_HOME="$home" KQ_VANTORA_PARENT_SERVICE=kqdv@bench KQ_VANTORA_HTTPPORT="$service_port" \
  KQ_VANTORA_LISTENADDR=127.0.0.1 KQ_VANTORA_LOGGING_APPLICATION_CONSOLE=false \
  "$program" >"$work/service.out" 2>&1 &
service_pid=$!
service_url="http://127.0.0.1:$service_port/api/v1/system/ping"
wait_for "$service_url"

# nginx serving the same body as a static file.
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"code":"OK"}' >"$work/www/ping"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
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
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/ping"
wait_for "$nginx_url"

run() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" >"$work/$2.wrk"
}
# A short warm-up for both, then the measured runs one after the other.
wrk -t1 -c4 -d2s "$service_url" >/dev/null
wrk -t1 -c4 -d2s "$nginx_url" >/dev/null
run "$service_url" service
run "$nginx_url" nginx

field() {  # file, label -> value
  awk -v l="$2" '$1 == l { print $2 }' "$1"
}
rps() { awk '/Requests\/sec/ { print $2 }' "$1"; }
errors() { awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' "$1"; }

echo "wrk -t$threads -c$connections -d$duration, both on 127.0.0.1, $(nproc) cores"
printf '%-34s %12s %10s %10s %10s %10s\n' "target" "req/s" "p50" "p75" "p90" "p99"
for name in service nginx; do
  f="$work/$name.wrk"
  label=$([[ $name == service ]] && echo "vantora GET /api/v1/system/ping" || echo "nginx static file")
  printf '%-34s %12s %10s %10s %10s %10s\n' "$label" "$(rps "$f")" \
    "$(field "$f" 50%)" "$(field "$f" 75%)" "$(field "$f" 90%)" "$(field "$f" 99%)"
  e=$(errors "$f"); [[ -n "$e" ]] && echo "  $name: $e"
done
