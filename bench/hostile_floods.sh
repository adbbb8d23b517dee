#!/usr/bin/env bash
# Starts the stand-in platform and the service joined to it, then runs the
# floods of bench/hostile_floods.py against the service and prints their
# figures: its RSS under a flood of forged bearer tokens, and pings from
# fresh connections while another client holds 5,000 idle ones.
#
#   bench/hostile_floods.sh BUILD_DIR
#
# BUILD_DIR holds cmd/vantora/vantora and standin/vantora-standin. SECONDS_
# FLOOD (30) is the token flood's length, IDLE_CONNECTIONS (5000) the idle
# connections held.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=$(realpath "${1:?usage: hostile_floods.sh BUILD_DIR}")
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
standin_pid="" service_pid=""
cleanup() {
  stop_child "$service_pid"
  stop_child "$standin_pid"
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/var/etc/security"
openssl rand -hex 32 >"$home/var/etc/security/master.key"
openssl rand -hex 32 >"$home/var/etc/security/join.key"
chmod 600 "$home/var/etc/security/"*.key
printf 'shared:\n  node:\n    id: "flood-node"\n' >"$home/var/etc/system.yaml"
standin_port=$(free_port)
"$build/standin/vantora-standin" --port "$standin_port" --data-dir "$work/standin" --quiet \
  --join-key-file "$home/var/etc/security/join.key" >"$work/standin.txt" 2>&1 &
standin_pid=$!
wait_for_line "$work/standin.txt" "ready:"
service_port=$(free_port)
KQ_PRODUCT_HOME="$home" KQ_ROUTER_ENTRYPOINTS_INTERNALPORT="$standin_port" \
  KQ_VANTORA_PARENT_SERVICE=0001 KQ_VANTORA_HTTPPORT="$service_port" KQ_VANTORA_LISTENADDR=127.0.0.1 \
  KQ_VANTORA_LOGGING_APPLICATION_CONSOLE=false \
  "$build/cmd/vantora/vantora" >"$work/service.txt" 2>&1 &
service_pid=$!
wait_for_line "$home/var/log/vantora-service.log" "initialization completed" 60
wait_for "http://127.0.0.1:$service_port/api/v1/system/ping"
sleep 5  # let the start settle before the idle figure

echo "service idle: $(memory "$service_pid")"
python3 bench/hostile_floods.py tokens "$service_port" "$service_pid" "${SECONDS_FLOOD:-30}"
python3 bench/hostile_floods.py idle "$service_port" "${IDLE_CONNECTIONS:-5000}"
echo "service after both: $(memory "$service_pid")"
