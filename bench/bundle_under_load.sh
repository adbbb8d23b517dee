#!/usr/bin/env bash
# Takes a support bundle from the service while it works: joined to the
# stand-in platform with log shipping on (a 1 MB log file placed for upload
# every second) and RATE authenticated requests per second, then prints the
# top lines of `go tool pprof -top` for each dump file of the bundle.
#
#   bench/bundle_under_load.sh BUILD_DIR [OUT_DIR]
#
# BUILD_DIR holds cmd/vantora/vantora and standin/vantora-standin (a Release
# build). The bundle has PASSES passes (3) INTERVAL_MS apart (2000), so the
# blocking and lock-contention profiles, whose sampling starts with the
# first pass, fill in the later ones; the load runs WARM_SECONDS (10) before
# the bundle and on until it is done. RATE (300) and TOP (12 lines) tune the
# rest. OUT_DIR (a temporary folder, removed) keeps the bundle and the
# service's logs when given. Needs go (golang-go) for pprof.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=$(realpath "${1:?usage: bundle_under_load.sh BUILD_DIR [OUT_DIR]}")
keep=${2:-}
out=${keep:-$(mktemp -d)}
mkdir -p "$out"
out=$(realpath "$out")
passes=${PASSES:-3}
interval_ms=${INTERVAL_MS:-2000}
warm=${WARM_SECONDS:-10}
rate=${RATE:-300}
command -v go >/dev/null || { echo "missing: go (scripts/install-deps.sh --bench)" >&2; exit 1; }

work=$(mktemp -d)
standin_pid="" service_pid="" load_pid=""
cleanup() {
  [[ -n "$load_pid" ]] && { kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; }
  stop_child "$service_pid"
  stop_child "$standin_pid"
  rm -rf "$work"
  [[ -z "$keep" ]] && rm -rf "$out"
  return 0
}
trap cleanup EXIT

# Shipping looks for new files every second, so uploads run all along; it
# ships under the parent's product name.
export KQ_VANTORA_PARENT_PRODUCT=${KQ_VANTORA_PARENT_PRODUCT:-bench}
SYSTEM_YAML_EXTRA=$'vantora:\n  shipping:\n    pollingIntervalSecs: 1\n' \
  start_joined_service "$build" "$work" "$out/" bundle-node \
  --config 'logshipping.config={"enabled":true}'
wait_joined_service 60
archived="$home/var/log/archived"
mkdir -p "$archived"
token=$(python3 bench/bundle_under_load.py token "$standin_port" \
  "$home/var/etc/security/join.key")

# The bundle takes its passes' pauses plus the time of the dumps.
load_seconds=$((warm + passes * interval_ms / 1000 + 30))
echo "load: $rate authenticated requests/s and a 1 MB log file/s for up to ${load_seconds} s" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
python3 bench/bundle_under_load.py load "$service_port" "$token" "$load_seconds" "$rate" \
  "$archived" >"$out/load.txt" 2>&1 &
load_pid=$!
sleep "$warm"
echo "bundle: $passes passes ${interval_ms} ms apart (load average $(cut -d' ' -f1 /proc/loadavg))"
python3 bench/bundle_under_load.py bundle "$service_port" "$token" "$out/bundle.zip" "$passes" \
  "$interval_ms"
uploads=$(curl -fsS "http://127.0.0.1:$standin_port/_standin/uploads" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)))' 2>/dev/null || echo "?")
echo "uploads stored by the stand-in so far: $uploads"
wait "$load_pid" || true
load_pid=""
cat "$out/load.txt"
cp "$home/var/log/vantora-service.log" "$out/" 2>/dev/null || true

mkdir -p "$out/bundle"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$out/bundle.zip" "$out/bundle"
program="$build/cmd/vantora/vantora"
for name in stack_all heap_dump heap_dump_allocs stack_threadcreate stack_blocking stack_mutex; do
  for file in $(find "$out/bundle" -name "${name}_[0-9]*.pprof" | sort); do
    echo
    echo "== ${file#"$out"/bundle/}"
    go tool pprof -top "$program" "$file" 2>&1 | head -n "${TOP:-12}" || true
    # The allocating and waiting frames lead the flat list; the cumulative
    # one names the service's functions above them.
    echo "-- cumulative:"
    go tool pprof -top -cum "$program" "$file" 2>&1 | sed -n '/flat%/,$p' | sed 1d |
      head -n "${TOP:-12}" || true
  done
done
