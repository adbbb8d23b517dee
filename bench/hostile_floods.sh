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

start_joined_service "$build" "$work" "$work/" flood-node
wait_joined_service 60
sleep 5  # let the start settle before the idle figure

echo "service idle: $(memory "$service_pid")"
python3 bench/hostile_floods.py tokens "$service_port" "$service_pid" "${SECONDS_FLOOD:-30}"
python3 bench/hostile_floods.py idle "$service_port" "${IDLE_CONNECTIONS:-5000}"
echo "service after both: $(memory "$service_pid")"
