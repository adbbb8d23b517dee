#!/usr/bin/env bash
# The service in multi-tenant mode with many tenants, measured from outside:
# a real etcd holds N tenants, all joined to one stand-in platform, with log
# and usage shipping every 5 s. For each N it prints one row: the time from
# the start until every tenant's shipping has started, the threads and RSS
# once all have joined, the CPU the idle service takes over a window (in %
# of one core), the time a SIGTERM takes to end it, and the empty archives
# the stop left behind.
#
#   bench/tenants_at_scale.sh BUILD_DIR [N...]       (N: 1 10 100 1000)
#
# BUILD_DIR holds cmd/vantora/vantora and standin/vantora-standin (a Release
# build: bench/run-all.sh's build-bench, say). IDLE_SECONDS (30) is the idle
# window. It opens once the platform has had no request for QUIET_SECONDS
# (6, more than one shipping interval): with many tenants their first runs
# (the flags, the repository manager's version) go on for many seconds
# after the last join, and are not idle;
# RESULTS, when set, gets one tab-separated line per N: tenants, join s,
# threads, RSS kB, idle CPU %, stop s, empty archives.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

(($# >= 1)) || { echo "usage: tenants_at_scale.sh BUILD_DIR [N...]" >&2; exit 2; }
build=$(realpath "$1")
shift
counts=("$@")
((${#counts[@]} > 0)) || counts=(1 10 100 1000)
idle_seconds=${IDLE_SECONDS:-30}
quiet_seconds=${QUIET_SECONDS:-6}
cell=c1

work="" etcd_pid="" standin_pid="" service_pid=""
cleanup() {
  stop_child "$service_pid"
  stop_child "$standin_pid"
  stop_child "$etcd_pid"
  service_pid="" standin_pid="" etcd_pid=""
  [[ -n "$work" ]] && rm -rf "$work"
  work=""
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"; }
joined() {
  local c
  c=$(grep -c "Starting shipping for tenantId" "$1" 2>/dev/null) || true
  echo "${c:-0}"
}

# Waits until the stand-in has recorded no request for QUIET seconds, at
# most LIMIT seconds; fails at the limit.
wait_for_quiet() {
  local url=$1 quiet=$2 limit=$3 count last="" same_since=$SECONDS start=$SECONDS
  while ((SECONDS - start < limit)); do
    count=$(curl -fsS "$url" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
    if [[ "$count" != "$last" ]]; then
      last=$count same_since=$SECONDS
    elif ((SECONDS - same_since >= quiet)); then
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# Puts the tenants into etcd through its JSON gateway, over one connection.
put_tenants() {
  python3 - "$1" "$2" "$3" "$4" <<'EOF'
import base64, http.client, json, sys
port, count, join_key, platform = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
b64 = lambda s: base64.b64encode(s.encode()).decode()
for i in range(count):
    prefix = "cells.c1.tenants.tenant%04d.system." % i
    for key, value in (("shared.security.joinKey", join_key),
                       ("shared.security.masterKey", "c" * 64),
                       ("shared.zorvexUrl", platform)):
        conn.request("POST", "/v3/kv/put", json.dumps({"key": b64(prefix + key), "value": b64(value)}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            sys.exit("etcd refused a put: %d" % r.status)
EOF
}

echo "$(nproc) cores; load average at start $(cut -d' ' -f1-3 /proc/loadavg); idle window" \
  "${idle_seconds} s; shipping every 5 s"
printf '%8s %10s %8s %9s %10s %8s %9s\n' tenants "join s" threads "RSS MB" "idle CPU" "stop s" \
  "empty gz"
for n in "${counts[@]}"; do
  work=$(mktemp -d)
  home="$work/home"
  mkdir -p "$home/var/etc/security" "$home/var/log/archived" "$work/etcd"
  openssl rand -hex 32 >"$home/var/etc/security/master.key"
  openssl rand -hex 32 >"$home/var/etc/security/join.key"
  chmod 600 "$home/var/etc/security/"*.key
  join_key=$(cat "$home/var/etc/security/join.key")

  etcd_port=$(free_port)
  peer_port=$(free_port)
  etcd --name bench --data-dir "$work/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "bench=http://127.0.0.1:$peer_port" >"$work/etcd.txt" 2>&1 &
  etcd_pid=$!
  wait_for "http://127.0.0.1:$etcd_port/health"

  standin_port=$(free_port)
  "$build/standin/vantora-standin" --port "$standin_port" --data-dir "$work/standin" --quiet \
    --join-key-file "$home/var/etc/security/join.key" \
    --config 'logshipping.config={"enabled":true}' \
    --config 'usageshipping.config={"enabled":true}' >"$work/standin.txt" 2>&1 &
  standin_pid=$!
  wait_for_line "$work/standin.txt" "ready:"
  put_tenants "$etcd_port" "$n" "$join_key" "http://127.0.0.1:$standin_port"
  # The service logs in to the registry with a password, as in production.
  registry_password=$(openssl rand -hex 12)
  ctl() { ETCDCTL_API=3 etcdctl --endpoints "http://127.0.0.1:$etcd_port" "$@" >/dev/null; }
  ctl user add root --new-user-password="$registry_password"
  ctl role add root || true
  ctl user grant-role root root
  ctl auth enable

  # Each tenant active, as on a node whose services write for every tenant:
  # its archive folders (touched within the last ten minutes) exist.
  for i in $(seq 0 $((n - 1))); do
    printf -v tenant 'tenant%04d' "$i"
    mkdir -p "$home/var/log/archived/$tenant" "$home/var/data/kqdv/usage/archived/$tenant"
  done

  service_port=$(free_port)
  cat >"$home/var/etc/system.yaml" <<EOF
shared:
  node:
    id: bench-node
  multiTenant:
    enabled: true
    cellId: $cell
    tenantRegistryClient:
      endpoints: ["http://127.0.0.1:$etcd_port"]
      username: root
      password: $registry_password
router:
  entrypoints:
    internalPort: $standin_port
vantora:
  httpPort: $service_port
  listenAddr: 127.0.0.1
  multiTenantEnabled: true
  productName: kqdv
  shipping:
    pollingIntervalSecs: 5
  consumption:
    pollingIntervalSecs: 5
  logging:
    application:
      console: false
EOF
  log="$home/var/log/vantora-service.log"
  started=$(now)
  KQ_PRODUCT_HOME="$home" KQ_VANTORA_PARENT_SERVICE=0001 \
    "$build/cmd/vantora/vantora" >"$work/service.txt" 2>&1 &
  service_pid=$!
  # Up to a second per ten tenants, at least a minute.
  deadline=$(($(date +%s) + 60 + n / 10))
  while (($(joined "$log") < n)); do
    if (($(date +%s) > deadline)) || ! running "$service_pid"; then
      echo "only $(joined "$log") of $n tenants joined" >&2
      tail -20 "$log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  join_time=$(since "$started")
  if ! wait_for_quiet "http://127.0.0.1:$standin_port/_standin/requests" "$quiet_seconds" \
    $((60 + n / 10)); then
    echo "the platform still had requests $((60 + n / 10)) s after the last join" >&2
    exit 1
  fi
  cpu_before=$(cpu_seconds "$service_pid")
  sleep "$idle_seconds"
  cpu_after=$(cpu_seconds "$service_pid")
  idle_cpu=$(awk -v a="$cpu_before" -v b="$cpu_after" -v w="$idle_seconds" \
    'BEGIN { printf "%.2f", (b - a) / w * 100 }')
  thread_count=$(threads "$service_pid")
  read -r rss _ < <(memory_kb "$service_pid")

  stopping=$(now)
  kill -TERM "$service_pid"
  while running "$service_pid"; do sleep 0.01; done
  stop_time=$(since "$stopping")
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  # Compressed files of nothing left in the archive folders.
  empty=0
  while IFS= read -r -d '' f; do
    [[ -z $(gzip -cd "$f" 2>/dev/null | head -c1) ]] && empty=$((empty + 1))
  done < <(find "$home/var" -name '*.gz' -print0)

  printf '%8s %10s %8s %9.1f %9s%% %8s %9s\n' "$n" "$join_time" "$thread_count" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$idle_cpu" "$stop_time" "$empty"
  if [[ -n "${RESULTS:-}" ]]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$join_time" "$thread_count" "$rss" "$idle_cpu" \
      "$stop_time" "$empty" >>"$RESULTS"
  fi
  cleanup
done
