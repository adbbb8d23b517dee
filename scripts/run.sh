#!/usr/bin/env bash
# Installs what is missing, builds the service and the stand-in platform in
# Release mode, lays out a product home with sample logs under .run/, starts
# the stand-in platform on loopback and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${VANTORA_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORA_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)"

run_dir=$(pwd)/.run
home="$run_dir/home"
mkdir -p "$home/var/etc/security" "$home/var/log/archived" "$run_dir/standin"

# Keys for the local default only; a real node receives its own.
[[ -s "$home/var/etc/security/master.key" ]] || openssl rand -hex 32 >"$home/var/etc/security/master.key"
[[ -s "$home/var/etc/security/join.key" ]] || openssl rand -hex 32 >"$home/var/etc/security/join.key"
chmod 600 "$home/var/etc/security/master.key" "$home/var/etc/security/join.key"

if [[ ! -f "$home/var/etc/system.yaml" ]]; then
  cat >"$home/var/etc/system.yaml" <<'YAML'
shared:
  node:
    id: "local-node"
  logging:
    application:
      level: info
vantora:
  shipping:
    pollingIntervalSecs: 10
YAML
fi

# Sample rotated request logs of a neighbouring service, ready to be shipped.
for i in 1 2 3; do
  f="$home/var/log/archived/sample-request-2026-12-16T10-0$i-00.000.log"
  [[ -f "$f" ]] || printf '2026-12-16T10:0%s:00.000Z|req-%s|127.0.0.1|GET|/api/v1/ping|200|-1|12|2.5|-|curl\n' "$i" "$i" >"$f"
done

standin_port=${VANTORA_STANDIN_PORT:-8046}
"$build_dir/standin/vantora-standin" --port "$standin_port" --data-dir "$run_dir/standin" \
  --join-key-file "$home/var/etc/security/join.key" \
  --config 'logshipping.config={"enabled":true}' --config 'usageshipping.config={"enabled":true}' &
standin_pid=$!
trap 'kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true' EXIT

echo "stand-in platform on 127.0.0.1:$standin_port (uploads land in $run_dir/standin)"
echo "product home: $home"
KQ_PRODUCT_HOME="$home" KQ_ROUTER_ENTRYPOINTS_INTERNALPORT="$standin_port" \
  KQ_VANTORA_PARENT_SERVICE="${KQ_VANTORA_PARENT_SERVICE:-kqvt@0001}" \
  "$build_dir/cmd/vantora/vantora"
