#!/usr/bin/env bash
# Shows the service at work on this machine: installs what is missing, builds
# in Release mode, lays out a demo product home under .run/, starts the
# stand-in platform and the service, and prints a line per upload with where
# the stand-in stored it. Ctrl-C stops the service (which ships its live
# files once more) and then the rest.
#
# usage: run.sh [--multi-tenant]
#   --multi-tenant  the same with a private etcd holding two demo tenants; a
#                   multi-tenant archive is split and shipped per tenant
#
# Environment: VANTORA_BUILD_DIR (build-release), VANTORA_NO_BUILD=1 (use
# the binaries already in it), VANTORA_RUN_DIR (.run), VANTORA_STANDIN_PORT
# (8046), VANTORA_HTTP_PORT (8036), VANTORA_ETCD_PORT (23790) and
# VANTORA_ETCD_PEER_PORT (the next one).
set -euo pipefail
cd "$(dirname "$0")/.."

multi_tenant=false
case ${1:-} in
  "") ;;
  --multi-tenant) multi_tenant=true ;;
  -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
esac

run_dir=$(realpath -m "${VANTORA_RUN_DIR:-.run}")
standin_port=${VANTORA_STANDIN_PORT:-8046}
http_port=${VANTORA_HTTP_PORT:-8036}
etcd_port=${VANTORA_ETCD_PORT:-23790}
[[ $etcd_port =~ ^[0-9]{1,5}$ ]] || { echo "run.sh: VANTORA_ETCD_PORT is not a port number" >&2; exit 2; }
etcd_peer_port=${VANTORA_ETCD_PEER_PORT:-$((etcd_port + 1))}
for port in "$standin_port" "$http_port" "$etcd_peer_port"; do
  [[ $port =~ ^[0-9]{1,5}$ ]] || { echo "run.sh: port $port is not a port number" >&2; exit 2; }
done
interval=5
tenants="t1 t2"
build_dir=${VANTORA_BUILD_DIR:-build-release}
if [[ ${VANTORA_NO_BUILD:-} != 1 ]]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
fi
vantora=$build_dir/cmd/vantora/vantora
standin=$build_dir/standin/vantora-standin
[[ -x $vantora && -x $standin ]] || { echo "run.sh: no built programs in $build_dir" >&2; exit 1; }

mkdir -p "$run_dir"

# Every program runs in a session of its own, so that Ctrl-C reaches this
# script alone and the service can ship its last files before the platform
# stops.
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
# Until everything runs, Ctrl-C ends the script, which stops what it started.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

say() { printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" "$*"; }

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Fails when something else already answers on a port this run needs.
require_free() {
  if answers "$1"; then
    echo "run.sh: port $1 is in use ($2); stop what uses it or set $3" >&2
    exit 1
  fi
}

# Waits until a loopback port answers, or the program behind `pid` ends.
await_port() {
  local port=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 600); do
    if answers "$port"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: $what ended before it answered on port $port; the end of $log:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: $what did not answer on port $port within 60 s (see $log)" >&2
  exit 1
}

require_free "$standin_port" "the stand-in platform" VANTORA_STANDIN_PORT
require_free "$http_port" "the service" VANTORA_HTTP_PORT
$multi_tenant && require_free "$etcd_port" etcd VANTORA_ETCD_PORT

if $multi_tenant; then
  home=$run_dir/home-multi-tenant
  etcd_dir=$run_dir/etcd
  password_file=$etcd_dir/root.password
  export ETCDCTL_API=3
  etcdctl=(etcdctl --endpoints="http://127.0.0.1:$etcd_port")
  # A registry whose password was lost, or whose set-up did not finish, is
  # started afresh.
  if [[ ! -s $password_file || ! -e $etcd_dir/protected ]]; then
    rm -rf "$etcd_dir"
    mkdir -p "$etcd_dir"
    (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$password_file")
  fi
  setsid etcd --name demo --data-dir "$etcd_dir/data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-cluster "demo=http://127.0.0.1:$etcd_peer_port" \
    --logger=zap --log-outputs=stderr >"$run_dir/etcd.log" 2>&1 &
  pids+=($!)
  await_port "$etcd_port" "${pids[-1]}" etcd "$run_dir/etcd.log"
  # The password goes through stdin and the environment, never the command line.
  export ETCDCTL_USER="root:$(<"$password_file")"
  if [[ ! -e $etcd_dir/protected ]]; then
    env -u ETCDCTL_USER "${etcdctl[@]}" user add root --interactive=false <"$password_file" >/dev/null
    env -u ETCDCTL_USER "${etcdctl[@]}" role add root >/dev/null
    env -u ETCDCTL_USER "${etcdctl[@]}" user grant-role root root >/dev/null
    env -u ETCDCTL_USER "${etcdctl[@]}" auth enable >/dev/null
    touch "$etcd_dir/protected"
  fi
  ./scripts/demo-home.sh "$home" --router-port "$standin_port" --http-port "$http_port" \
    --interval "$interval" --multi-tenant --etcd "http://127.0.0.1:$etcd_port" \
    --etcd-password-file "$password_file" --cell demo --tenants "$tenants"
  # The stand-in checks every join with one key, so both tenants join with
  # it. Keys go through stdin, like the password.
  for t in $tenants; do
    prefix=cells.demo.tenants.$t.system.shared.
    "${etcdctl[@]}" put "${prefix}zorvexUrl" "http://127.0.0.1:$standin_port" >/dev/null
    "${etcdctl[@]}" put "${prefix}security.joinKey" <"$home/var/etc/security/join.key" >/dev/null
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' |
      "${etcdctl[@]}" put "${prefix}security.masterKey" >/dev/null
  done
else
  home=$run_dir/home
  ./scripts/demo-home.sh "$home" --router-port "$standin_port" --http-port "$http_port" \
    --interval "$interval"
fi

setsid "$standin" --port "$standin_port" --data-dir "$run_dir/standin" \
  --join-key-file "$home/var/etc/security/join.key" --quiet --print-uploads \
  --config 'logshipping.config={"enabled":true}' --config 'usageshipping.config={"disabled":false}' &
pids+=($!)
await_port "$standin_port" "${pids[-1]}" "the stand-in platform" /dev/null

console=$run_dir/vantora-console.log
: >"$console"
KQ_PRODUCT_HOME=$home setsid "$vantora" >>"$console" 2>&1 &
vantora_pid=$!
pids+=($vantora_pid)
await_port "$http_port" "$vantora_pid" "the service" "$console"

mode="single-tenant"
$multi_tenant && mode="multi-tenant, tenants $tenants in etcd on 127.0.0.1:$etcd_port"
say "Zorvex Vantora runs ($mode) on http://127.0.0.1:$http_port"
say "product home $home; its logs in $home/var/log, console in $console"
say "stand-in platform on http://127.0.0.1:$standin_port; uploads stored in $run_dir/standin/uploads"
say "shipping every $interval s; a line per upload follows. Ctrl-C stops."

if $multi_tenant; then
  # The splitter sees only archives created after it watches the folder.
  service_log=$home/var/log/vantora-service.log
  for _ in $(seq 300); do
    grep -qF "Watching directory: $home/var/log/archived" "$service_log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  lines=""
  for i in 1 2 3; do
    for t in $tenants; do
      lines+=$(printf '{"tenantId":"%s","time":"%s","method":"GET","path":"/api/v1/ping","status":200,"seq":%d}' \
        "$t" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$i")$'\n'
    done
  done
  archive=router-request-$(date -u +%Y-%m-%dT%H-%M-%S.%3N).log.gz
  printf '%s' "$lines" | gzip -c >"$home/var/log/.$archive.part"
  mv "$home/var/log/.$archive.part" "$home/var/log/archived/$archive"
  say "dropped $archive (lines of $tenants) into $home/var/log/archived; it is split in about 6 s"
  dropped_at=$SECONDS
fi

stop=false
trap 'stop=true' INT TERM HUP
# Split files an earlier run left are not this run's news.
reported=()
if $multi_tenant; then
  for f in "$home"/var/log/archived/*/router-request-*.log.gz; do [[ -e $f ]] && reported+=("$f"); done
fi
while ! $stop; do
  if ! kill -0 "$vantora_pid" 2>/dev/null; then
    echo "run.sh: the service ended; the end of $console:" >&2
    tail -n 20 "$console" >&2
    exit 1
  fi
  if $multi_tenant; then
    # The watch is armed just after its log line: an archive that came a
    # moment too early is dropped once more.
    if [[ -n ${dropped_at:-} ]] && ((SECONDS - dropped_at >= 20)) && [[ -e $home/var/log/archived/$archive ]]; then
      mv "$home/var/log/archived/$archive" "$home/var/log/.$archive.part"
      mv "$home/var/log/.$archive.part" "$home/var/log/archived/$archive"
      say "dropped $archive once more: it had not been taken"
      dropped_at=
    fi
    for f in "$home"/var/log/archived/*/router-request-*.log.gz; do
      [[ -e $f && " ${reported[*]} " != *" $f "* ]] || continue
      reported+=("$f")
      say "split: ${f#"$home/var/log/archived/"} ($(gzip -dc "$f" 2>/dev/null | wc -l) lines)"
    done
  fi
  sleep 0.5 &
  wait $! || true
done

say "stopping: the service ships its live files once more"
kill -TERM "$vantora_pid" 2>/dev/null || true
for _ in $(seq 200); do
  kill -0 "$vantora_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$vantora_pid" 2>/dev/null; then
  echo "run.sh: the service did not stop within 20 s; killing it" >&2
  kill -KILL "$vantora_pid" 2>/dev/null || true
fi
status=0
wait "$vantora_pid" || status=$?
stop_all
say "stopped (the service ended with status $status)"
exit "$status"
