#!/usr/bin/env bash
# Runs every benchmark beside its baseline, one row after the other so that
# no two compete for the cores, and prints one Markdown table: row, ours,
# baseline, ratio (ours / baseline), goal, met, and the machine's 1-minute
# load average when the row's measurement began.
#
#   bench/run-all.sh
#
# Installs what is missing (scripts/install-deps.sh --bench), builds the
# Release benchmark build in build-bench/ and keeps each row's raw output
# and the table in build-bench/bench-results/<time>/.
# JOBS (3) bounds the build; IDLE_SECONDS (60) is the idle CPU window;
# DURATION and CONNECTIONS pass to bench/http_ping.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

./scripts/install-deps.sh --bench

build="build-bench"
out=$(pwd)/$build/bench-results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
{
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORA_BUILD_TESTS=OFF \
    -DVANTORA_BUILD_BENCH=ON "${launcher[@]}" &&
    cmake --build "$build" -j "${JOBS:-3}"
} >"$out/build.txt" 2>&1 || { tail -40 "$out/build.txt" >&2; exit 1; }
rows="$out/rows.tsv"
: >"$rows"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
idle_seconds=${IDLE_SECONDS:-60}
program=$build/cmd/vantora/vantora

# The load average when the measurement now running began: each
# measurement starts with a log line, and its rows carry this.
measurement_load=""
log() {
  measurement_load=$(cut -d' ' -f1 /proc/loadavg)
  echo "[$(date -u +%H:%M:%S)] $* (load $measurement_load)" >&2
}

# row LABEL OURS BASELINE RATIO GOAL MET
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" "$measurement_load" >>"$rows"; }

# calc EXPRESSION: awk arithmetic on the arguments $1.. given after it.
calc() { local e=$1; shift; awk -v a="${1:-0}" -v b="${2:-0}" -v c="${3:-0}" "BEGIN { $e }"; }
ratio() { calc 'if (b > 0) printf "%.2f×", a / b; else printf "—"' "$1" "$2"; }
rate() {
  calc 'if (a >= 1e6) printf "%.2f M/s", a / 1e6; else if (a >= 1e3) printf "%.1f k/s", a / 1e3;
        else printf "%.0f /s", a' "$1"
}
ms() {
  calc 'if (a >= 1000) printf "%.2f s", a / 1000; else if (a >= 100) printf "%.0f ms", a;
        else printf "%.3g ms", a' "$1"
}
mb() { calc 'printf "%.1f MB", a / 1024' "$1"; }
yes_no() { [[ $1 == 1 ]] && echo yes || echo no; }

# --- ping, beside nginx with as many workers as the service has loop threads
log "ping"
ping_results="$out/ping.tsv"
RESULTS="$ping_results" bench/http_ping.sh "$program" >"$out/ping.txt" 2>&1 ||
  { cat "$out/ping.txt" >&2; exit 1; }
ping_value() {  # connections target column(3 req/s, 4 p99 ms)
  awk -F'\t' -v c="$1" -v t="$2" -v k="$3" '$1 == c && $2 == t { print $k }' "$ping_results"
}
for connections in ${CONNECTIONS:-16 1000}; do
  ours=$(ping_value "$connections" service 3)
  base=$(ping_value "$connections" nginx 3)
  ours_p99=$(ping_value "$connections" service 4)
  base_p99=$(ping_value "$connections" nginx 4)
  if [[ $connections == 16 ]]; then
    goal="≥ 1.0× nginx, p99 < 5 ms"
    met=$(yes_no "$(calc 'print ((b > 0 && a / b >= 1.0 && c < 5) ? 1 : 0)' "$ours" "$base" "$ours_p99")")
  else
    goal="≥ 1.0× nginx"
    met=$(yes_no "$(calc 'print ((b > 0 && a / b >= 1.0) ? 1 : 0)' "$ours" "$base")")
  fi
  row "ping, $connections connections" "$(rate "$ours"), p99 $(ms "$ours_p99")" \
    "nginx $(rate "$base"), p99 $(ms "$base_p99")" "$(ratio "$ours" "$base")" "$goal" "$met"
  # The HTTP front alone, without the framework's steps, tells the two apart.
  front=$(ping_value "$connections" front 3)
  if [[ -n "$front" ]]; then
    row "ping, HTTP front alone, $connections connections" \
      "$(rate "$front"), p99 $(ms "$(ping_value "$connections" front 4)")" \
      "nginx $(rate "$base"), p99 $(ms "$base_p99")" "$(ratio "$front" "$base")" "reported" "—"
  fi
done

# --- idle memory and CPU: the service joined to the stand-in platform, and
# prometheus-node-exporter, both left alone for the idle window
log "idle memory and CPU over ${idle_seconds}s"
idle=$(mktemp -d)
standin_pid="" service_pid="" exporter_pid=""
stop_idle() {
  stop_child "$service_pid"
  stop_child "$standin_pid"
  stop_child "$exporter_pid"
  service_pid="" standin_pid="" exporter_pid=""
  rm -rf "$idle"
}
trap stop_idle EXIT
start_joined_service "$build" "$idle" "$out/idle-" bench-node \
  --config 'logshipping.config={"enabled":true}' --config 'usageshipping.config={"enabled":true}'
exporter_bin=$(command -v prometheus-node-exporter || echo /usr/bin/prometheus-node-exporter)
exporter_port=$(free_port)
"$exporter_bin" --web.listen-address="127.0.0.1:$exporter_port" >"$out/idle-exporter.txt" 2>&1 &
exporter_pid=$!
wait_joined_service 30
wait_for "http://127.0.0.1:$exporter_port/metrics"
service_cpu=$(cpu_seconds "$service_pid")
exporter_cpu=$(cpu_seconds "$exporter_pid")
sleep "$idle_seconds"
service_cpu=$(calc 'printf "%.2f", a - b' "$(cpu_seconds "$service_pid")" "$service_cpu")
exporter_cpu=$(calc 'printf "%.2f", a - b' "$(cpu_seconds "$exporter_pid")" "$exporter_cpu")
read -r service_rss service_pss < <(memory_kb "$service_pid")
read -r exporter_rss exporter_pss < <(memory_kb "$exporter_pid")
cp "$home/var/log/vantora-service.log" "$out/idle-service.log"
stop_idle
trap - EXIT
row "idle memory, RSS" "$(mb "$service_rss")" "node-exporter $(mb "$exporter_rss")" \
  "$(ratio "$service_rss" "$exporter_rss")" "≤ 1.0× node-exporter" \
  "$(yes_no "$(calc 'print ((a <= b) ? 1 : 0)' "$service_rss" "$exporter_rss")")"
row "idle memory, Pss" "$(mb "$service_pss")" "node-exporter $(mb "$exporter_pss")" \
  "$(ratio "$service_pss" "$exporter_pss")" "reported" "—"
row "idle CPU over ${idle_seconds} s" "${service_cpu} s" "node-exporter ${exporter_cpu} s" \
  "$(ratio "$service_cpu" "$exporter_cpu")" "reported" "—"

# --- tenants at scale: a real etcd holding 100 and 1,000 tenants beside the
# stand-in, shipping every 5 s; the goals are those at 1,000 tenants
log "tenants at scale"
tenant_results="$out/tenants.tsv"
: >"$tenant_results"
RESULTS="$tenant_results" IDLE_SECONDS="$idle_seconds" \
  bench/tenants_at_scale.sh "$build" ${TENANT_COUNTS:-100 1000} >"$out/tenants.txt" 2>&1 ||
  { cat "$out/tenants.txt" >&2; exit 1; }
while IFS=$'\t' read -r tenants joined threads rss idle_cpu stop empty; do
  if [[ $tenants == 1000 ]]; then
    thread_goal="≤ 100" rss_goal="≤ 60 MB" cpu_goal="< 1 %" stop_goal="< 2 s" empty_goal="none"
    thread_met=$(yes_no "$(calc 'print (a <= 100 ? 1 : 0)' "$threads")")
    rss_met=$(yes_no "$(calc 'print (a <= 60 * 1024 ? 1 : 0)' "$rss")")
    cpu_met=$(yes_no "$(calc 'print (a < 1 ? 1 : 0)' "$idle_cpu")")
    stop_met=$(yes_no "$(calc 'print (a < 2 ? 1 : 0)' "$stop")")
    empty_met=$(yes_no "$(calc 'print (a == 0 ? 1 : 0)' "$empty")")
  else
    thread_goal="reported" rss_goal="reported" cpu_goal="reported" stop_goal="reported"
    empty_goal="none"
    thread_met="—" rss_met="—" cpu_met="—" stop_met="—"
    empty_met=$(yes_no "$(calc 'print (a == 0 ? 1 : 0)' "$empty")")
  fi
  row "$tenants tenants, start to all joined" "$joined s" "—" "—" "reported" "—"
  row "$tenants tenants, threads" "$threads" "—" "—" "$thread_goal" "$thread_met"
  row "$tenants tenants, RSS" "$(mb "$rss")" "—" "—" "$rss_goal" "$rss_met"
  row "$tenants tenants, idle CPU over ${idle_seconds} s" "$idle_cpu % of a core" "—" "—" \
    "$cpu_goal" "$cpu_met"
  row "$tenants tenants, stop" "$stop s" "—" "—" "$stop_goal" "$stop_met"
  row "$tenants tenants, empty archives left by the stop" "$empty" "—" "—" "$empty_goal" \
    "$empty_met"
done <"$tenant_results"

# --- Google Benchmark programs, each run once with its baselines inside
gbench() {  # program [flags]
  local program=$1
  shift
  log "$program"
  "$build/bench/vantora_bench_$program" --benchmark_out="$out/$program.json" \
    --benchmark_out_format=json "$@" >"$out/$program.txt" 2>&1 ||
    { cat "$out/$program.txt" >&2; exit 1; }
}
# value PROGRAM NAME_REGEX time|rate|COUNTER: the real time in ms, the items
# per second or a counter of the benchmark whose name matches; of repeated
# runs, the median.
value() {
  python3 - "$out/$1.json" "$2" "$3" <<'PY'
import json, re, sys
path, pattern, kind = sys.argv[1:]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
runs = [b for b in json.load(open(path))["benchmarks"] if re.search(pattern, b["run_name"])]
for b in runs:
    if "error_message" in b:
        sys.exit(f"{b['name']}: {b['error_message']}")
medians = [b for b in runs if b.get("aggregate_name") == "median"]
if not runs:
    sys.exit(f"no benchmark matches {pattern} in {path}")
b = (medians or runs)[0]
if kind == "time":
    print(b["real_time"] * scale[b["time_unit"]])
elif kind == "rate":
    print(b["items_per_second"])
else:
    print(b[kind])
PY
}
# time_row LABEL PROGRAM OURS BASE_LABEL BASE_PROGRAM BASE [MAX_RATIO OURS_NOTE BASE_NOTE]
time_row() {
  local ours base goal="reported" met="—"
  ours=$(value "$2" "$3" time)
  base=$(value "$5" "$6" time)
  if [[ -n "${7:-}" ]]; then
    goal="≤ $7×"
    met=$(yes_no "$(calc 'print ((b > 0 && a / b <= c) ? 1 : 0)' "$ours" "$base" "$7")")
  fi
  row "$1" "$(ms "$ours")${8:-}" "$4 $(ms "$base")${9:-}" "$(ratio "$ours" "$base")" "$goal" "$met"
}
# rate_row LABEL PROGRAM OURS BASE_LABEL BASE_PROGRAM BASE
rate_row() {
  local ours base
  ours=$(value "$2" "$3" rate)
  if [[ -z "${5:-}" ]]; then
    row "$1" "$(rate "$ours")" "—" "—" "reported" "—"
    return
  fi
  base=$(value "$5" "$6" rate)
  row "$1" "$(rate "$ours")" "$4 $(rate "$base")" "$(ratio "$ours" "$base")" "reported" "—"
}
# scale_row LABEL PROGRAM NAME: the read path at 4 threads beside its own rate
# at 1 thread; reads that share no lock or counted pointer between threads
# make at least three times as many.
scale_row() {
  local one four
  one=$(value "$2" "^$3/real_time/threads:1\$" rate)
  four=$(value "$2" "^$3/real_time/threads:4\$" rate)
  row "$1, 4 threads" "$(rate "$four")" "1 thread $(rate "$one")" "$(ratio "$four" "$one")" \
    "≥ 3× of 1 thread" "$(yes_no "$(calc 'print ((b > 0 && a / b >= 3) ? 1 : 0)' "$four" "$one")")"
}

# Shipping: 100 files of 5 MB to the stand-in platform beside
# `gzip -6 -c FILE | curl -F` of the same files.
# Repeated with the two interleaved, so that a change in the machine's load
# falls on both alike.
gbench shipping --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
peak() { calc 'printf ", peak RSS %.0f MB", a' "$(value shipping "$1" peak_rss_MB)"; }
time_row "shipping 100 × 5 MB" shipping '^BM_ShipWithTheService' "gzip -6 \| curl -F" \
  shipping '^BM_GzipCurlBaseline' 1.1 "$(peak '^BM_ShipWithTheService')" \
  "$(peak '^BM_GzipCurlBaseline')"

gbench splitting
time_row "splitting 200 MB, 20 tenants" splitting '^BM_SplitArchive' "zcat \\| gzip -6" \
  splitting '^BM_ZcatGzipBaseline' 0.5

gbench metrics
om=$(value metrics '^BM_ApplicationText1000Tenants' time)
om_floor=$(value metrics '^BM_SnprintfFloor1000Tenants' time)
row "OpenMetrics text, 1,000 tenants" "$(ms "$om")" "snprintf floor $(ms "$om_floor")" \
  "$(ratio "$om" "$om_floor")" "< 5 ms" "$(yes_no "$(calc 'print ((a < 5) ? 1 : 0)' "$om")")"

# The read paths are repeated, their medians taken: the thread rows compare
# two of them.
gbench auth --benchmark_repetitions=3
gbench access
rate_row "bearer login, cache warm" auth '^BM_LoginCached/real_time/threads:1$' \
  "token verification" auth '^BM_BaselineVerifyToken$'
rate_row "bearer login, cache bypassed" auth '^BM_LoginUncached$' \
  "token verification" auth '^BM_BaselineVerifyToken$'
rate_row "token verification, root key fetched each time" access '^BM_VerifyTokenRootKeyUncached' \
  "root key cached" access '^BM_VerifyTokenRootKeyCached'
rate_row "token verification, other audience (Access over gRPC)" access \
  '^BM_VerifyTokenServerFallback' "root key cached" access '^BM_VerifyTokenRootKeyCached'

gbench permissions --benchmark_repetitions=3
rate_row "permission decision, ACL warm" permissions '^BM_AclCanDoActionWarm/real_time/threads:1$' \
  "hash-set lookup" permissions '^BM_BaselineSetLookup/real_time/threads:1$'
rate_row "permission decision, token scope pattern" permissions '^BM_TokenPatternMatch/real_time/threads:1$' \
  "hash-set lookup" permissions '^BM_BaselineSetLookup/real_time/threads:1$'
rate_row "principal can do, by token pattern" auth '^BM_PrincipalCanDoByTokenPattern/real_time/threads:1$' \
  "hash-set lookup" permissions '^BM_BaselineSetLookup/real_time/threads:1$'
rate_row "principal can do, by ACL" auth '^BM_PrincipalCanDoByAcl/real_time/threads:1$' \
  "hash-set lookup" permissions '^BM_BaselineSetLookup/real_time/threads:1$'

gbench platform_config --benchmark_repetitions=3
rate_row "feature-flag read, cached record" platform_config '^BM_FlagReadCached/.*threads:1$' \
  "read from the store" platform_config '^BM_FlagReadFromStore'
rate_row "typed feature flag, cached" platform_config '^BM_FeatureFlagCached/.*threads:1$' \
  "read from the store" platform_config '^BM_FlagReadFromStore'

scale_row "bearer login, cache warm" auth BM_LoginCached
scale_row "permission decision, ACL warm" permissions BM_AclCanDoActionWarm
scale_row "permission decision, token scope pattern" permissions BM_TokenPatternMatch
scale_row "feature-flag read, cached record" platform_config BM_FlagReadCached

gbench tenancy
time_row "tenant written to its added callback" tenancy '^BM_WriteToTenantAddedCallback' \
  "bare etcd watch event" tenancy '^BM_WriteToBareWatchEvent'
rate_row "tenants listed at start, cell of 1,000" tenancy '^BM_ListTenantsAtStart' \
  "bare read of the keys" tenancy '^BM_ReadCellKeys'

gbench log
gbench config
rate_row "log line, kqtext, discarded" log '^BM_KqtextLine$'
rate_row "log line, kqtext, to a file" log '^BM_KqtextLineToFile$'
rate_row "log call below the level" log '^BM_BelowLevel$'
rate_row "configuration lookup, defaulted key" config '^BM_GetStringDefaultedKey$'
rate_row "configuration lookup, environment key" config '^BM_GetStringEnvironmentKey$'
rate_row "configuration lookup, no master key" config '^BM_GetStringDefaultedKeyNoMasterKey$'

# The router: ping through the four global steps, beside the same route
# without them, with the heap allocations each request costs. The mean also
# holds the rare growth of the request log's two batch buffers (a few in a
# run of 300,000 requests), so it is judged as shown, to one decimal.
gbench http_request
router=$(value http_request '^BM_PingThroughGlobalSteps$' rate)
router_allocs=$(value http_request '^BM_PingThroughGlobalSteps$' allocs_per_request)
bare=$(value http_request '^BM_PingBare$' rate)
bare_allocs=$(value http_request '^BM_PingBare$' allocs_per_request)
row "router, ping through the global steps" \
  "$(rate "$router"), $(calc 'printf "%.1f", a' "$router_allocs") allocations/request" \
  "no step $(rate "$bare"), $(calc 'printf "%.1f", a' "$bare_allocs") allocations/request" \
  "$(ratio "$router" "$bare")" "≤ 10 allocations/request" \
  "$(yes_no "$(calc 'print ((a < 10.05) ? 1 : 0)' "$router_allocs")")"

# A benchmark program added since this script learnt its rows still runs,
# and the table says where its figures are.
for path in "$build"/bench/vantora_bench_*; do
  name=${path##*/vantora_bench_}
  [[ $name == http_front || -e "$out/$name.json" ]] && continue
  gbench "$name"
  row "$name: no row yet" "see $name.txt" "—" "—" "—" "—"
done

{
  echo "$(nproc) cores; load average at start $load_at_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| row | ours | baseline | ratio | goal | met? | load at start |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' \
    "$rows"
  echo
  echo "Raw output: $out"
} | tee "$out/table.md"
