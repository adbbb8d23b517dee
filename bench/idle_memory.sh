#!/usr/bin/env bash
# Compares the idle memory of the service of two or more builds: each joined
# to its build's stand-in platform as bench/run-all.sh starts it (log and
# usage shipping on), left alone for the idle window, then measured. The
# builds take turns for ROUNDS rounds, so a change in the machine's load
# falls on all of them alike; it prints each round's figures and, per
# build, the median RSS and Pss (/proc/PID/smaps_rollup), the thread count,
# and the mappings that hold the most resident memory.
#
#   bench/idle_memory.sh BUILD_DIR...
#
# Each BUILD_DIR holds cmd/vantora/vantora and standin/vantora-standin (a
# Release build: bench/run-all.sh's build-bench, say). ROUNDS (5) and
# IDLE_SECONDS (30) tune the run; OUT (a temporary folder, removed) keeps
# each round's smaps, smaps_rollup and status when set.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

(($# >= 1)) || { echo "usage: idle_memory.sh BUILD_DIR..." >&2; exit 2; }
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
rounds=${ROUNDS:-5}
idle_seconds=${IDLE_SECONDS:-30}
keep=${OUT:-}
out=${keep:-$(mktemp -d)}
mkdir -p "$out"
work="" standin_pid="" service_pid=""
cleanup() {
  stop_child "$service_pid"
  stop_child "$standin_pid"
  service_pid="" standin_pid=""
  [[ -n "$work" ]] && rm -rf "$work"
  work=""
}
trap 'cleanup; [[ -z "$keep" ]] && rm -rf "$out"' EXIT

# Resident kB per mapping, summed over the mappings of one file (or one
# kind: [heap], [stack], anonymous), largest first.
per_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]" }
       $1 == "Rss:" { rss[name] += $2 }
       END { for (n in rss) printf "%d\t%s\n", rss[n], n }' "$1" | sort -rn
}

short() { local s=$1; ((${#s} > 40)) && s=...${s: -37}; echo "$s"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "$(nproc) cores; load average at start $(cut -d' ' -f1-3 /proc/loadavg);" \
  "idle window ${idle_seconds} s, $rounds rounds"
printf '%-6s %-40s %10s %10s %8s %8s\n' round build "RSS MB" "Pss MB" threads load
for round in $(seq 1 "$rounds"); do
  for i in "${!builds[@]}"; do
    build=${builds[$i]}
    work=$(mktemp -d)
    load=$(cut -d' ' -f1 /proc/loadavg)
    start_joined_service "$build" "$work" "$work/" bench-node \
      --config 'logshipping.config={"enabled":true}' --config 'usageshipping.config={"enabled":true}'
    wait_joined_service 60
    sleep "$idle_seconds"
    prefix="$out/build$i.round$round"
    cp "/proc/$service_pid/smaps" "$prefix.smaps"
    cp "/proc/$service_pid/smaps_rollup" "$prefix.smaps_rollup"
    cp "/proc/$service_pid/status" "$prefix.status"
    read -r rss pss < <(memory_kb "$service_pid")
    threads=$(awk '$1 == "Threads:" { print $2 }' "$prefix.status")
    printf '%s\t%s\t%s\t%s\n' "$rss" "$pss" "$threads" "$load" >>"$out/build$i.rows"
    printf '%-6s %-40s %10.1f %10.1f %8s %8s\n' "$round" "$(short "$build")" "$(mb "$rss")" \
      "$(mb "$pss")" "$threads" "$load"
    cleanup
  done
done
echo

median() {  # column of build$i.rows
  cut -f"$2" "$out/build$1.rows" | sort -n |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
printf '%-40s %14s %14s %8s\n' build "median RSS MB" "median Pss MB" threads
for i in "${!builds[@]}"; do
  printf '%-40s %14.1f %14.1f %8s\n' "$(short "${builds[$i]}")" "$(mb "$(median "$i" 1)")" \
    "$(mb "$(median "$i" 2)")" "$(median "$i" 3)"
done
echo
echo "resident kB by mapping, last round (top 15 of each build):"
for i in "${!builds[@]}"; do
  echo "${builds[$i]}:"
  per_mapping "$out/build$i.round$rounds.smaps" | head -15 | sed 's/^/  /'
done
