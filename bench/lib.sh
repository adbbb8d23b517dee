# shellcheck shell=bash
# Shell helpers shared by the benchmark scripts; source it, do not run it.

# A TCP port free on 127.0.0.1 at the moment of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 10 s for URL to answer 2xx.
wait_for() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not answering: $1" >&2
  return 1
}

# Waits up to SECONDS (default 10) for PATTERN to appear in FILE.
wait_for_line() {
  local file=$1 pattern=$2 seconds=${3:-10}
  for _ in $(seq 1 $((seconds * 20))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line matching \"$pattern\" in $file after ${seconds}s" >&2
  return 1
}

# "RSS_KB PSS_KB" of a process.
memory_kb() {
  awk '$1 == "Rss:" { r = $2 } $1 == "Pss:" { p = $2 } END { print r, p }' "/proc/$1/smaps_rollup"
}

# "RSS x MB  Pss y MB" of a process.
memory() {
  memory_kb "$1" | awk '{ printf "RSS %6.1f MB  Pss %6.1f MB", $1 / 1024, $2 / 1024 }'
}

# User plus system CPU time of a process so far, in seconds. The command name
# in /proc/PID/stat may hold spaces, so the fields are counted after its ")".
cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$ticks" '{ printf "%.2f", ($12 + $13) / hz }'
}

# Whether a process runs (an ended child not yet waited for does not).
running() {
  [[ -r /proc/$1/stat ]] && [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) != Z ]]
}

# Stops a child of this shell with SIGNAL (default TERM), and with SIGKILL
# when it has not ended 15 s later, so a hung stop cannot hold the run.
stop_child() {
  local pid=$1 signal=${2:-TERM}
  [[ -n "$pid" ]] || return 0
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    running "$pid" || break
    sleep 0.05
  done
  if running "$pid"; then
    echo "pid $pid still running 15 s after SIG$signal: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# start_joined_service BUILD_DIR WORK OUT_PREFIX NODE_ID [stand-in flag...]
# Makes a product home in WORK/home (fresh master and join keys, the node id
# in system.yaml, followed by SYSTEM_YAML_EXTRA when set), starts BUILD_DIR's
# stand-in platform on a free port with its data in WORK/standin and the
# flags given, waits for it, then starts
# BUILD_DIR's service joined to it on a free port of 127.0.0.1, without
# waiting. Their output goes to OUT_PREFIXstandin.txt and OUT_PREFIXservice.txt.
# Sets home, standin_port, standin_pid, service_port and service_pid; the
# caller stops the two (stop_child), a trap set before the call included.
# shellcheck disable=SC2034  # the variables it sets are for the caller
start_joined_service() {
  local build=$1 work=$2 out_prefix=$3 node_id=$4
  shift 4
  home="$work/home"
  mkdir -p "$home/var/etc/security"
  openssl rand -hex 32 >"$home/var/etc/security/master.key"
  openssl rand -hex 32 >"$home/var/etc/security/join.key"
  chmod 600 "$home/var/etc/security/"*.key
  printf 'shared:\n  node:\n    id: "%s"\n%s' "$node_id" "${SYSTEM_YAML_EXTRA:-}" \
    >"$home/var/etc/system.yaml"
  standin_port=$(free_port)
  "$build/standin/vantora-standin" --port "$standin_port" --data-dir "$work/standin" --quiet \
    --join-key-file "$home/var/etc/security/join.key" "$@" >"${out_prefix}standin.txt" 2>&1 &
  standin_pid=$!
  wait_for_line "${out_prefix}standin.txt" "ready:"
  service_port=$(free_port)
  KQ_PRODUCT_HOME="$home" KQ_ROUTER_ENTRYPOINTS_INTERNALPORT="$standin_port" \
    KQ_VANTORA_PARENT_SERVICE=0001 KQ_VANTORA_HTTPPORT="$service_port" \
    KQ_VANTORA_LISTENADDR=127.0.0.1 KQ_VANTORA_LOGGING_APPLICATION_CONSOLE=false \
    "$build/cmd/vantora/vantora" >"${out_prefix}service.txt" 2>&1 &
  service_pid=$!
}

# Waits up to SECONDS for the service that start_joined_service started to
# complete its start (the line in its log) and to answer its ping.
wait_joined_service() {
  wait_for_line "$home/var/log/vantora-service.log" "initialization completed" "$1"
  wait_for "http://127.0.0.1:$service_port/api/v1/system/ping"
}
