#!/usr/bin/env bash
# Runs the rows of bench/run-all.sh that a change is judged by for two
# Release builds, the same row of both one after the other, and prints the
# figures of each with the load average at each row's start:
# idle memory (bench/idle_memory.sh, the builds taking turns), ping at 16
# and 1,000 connections (bench/http_ping.sh against each build's program,
# with nginx's figure of the same run beside it), shipping (the two builds'
# shipping benchmarks taking turns) and the token, permission and
# feature-flag benchmarks.
#
#   bench/compare_rows.sh BEFORE_BUILD AFTER_BUILD [OUT_DIR]
#
# Both builds need the program, the stand-in and the benchmark programs
# (-DVANTORA_BUILD_BENCH=ON). ROUNDS (3) and IDLE_SECONDS (20) pass to
# idle_memory.sh, DURATION (5s) and ROUNDS to http_ping.sh; SHIPPING_ROUNDS
# (2) runs of the shipping benchmark per build.
set -euo pipefail
cd "$(dirname "$0")/.."
before=$(realpath "${1:?usage: compare_rows.sh BEFORE_BUILD AFTER_BUILD [OUT_DIR]}")
after=$(realpath "${2:?usage: compare_rows.sh BEFORE_BUILD AFTER_BUILD [OUT_DIR]}")
out=${3:-$(mktemp -d)}
mkdir -p "$out"
row() { echo; echo "### $* — $(date -u +%H:%M:%S), uptime: $(uptime)"; }

row "idle memory"
ROUNDS=${ROUNDS:-3} IDLE_SECONDS=${IDLE_SECONDS:-20} bench/idle_memory.sh "$before" "$after" |
  sed -n '1,/^resident/p'

for build in "$before" "$after"; do
  row "ping, $build"
  DURATION=${DURATION:-5s} ROUNDS=${ROUNDS:-3} bench/http_ping.sh "$build/cmd/vantora/vantora" \
    >"$out/ping-$(basename "$(dirname "$build")").txt" 2>&1
  sed -n '/^wrk/,/^$/p' "$out/ping-$(basename "$(dirname "$build")").txt"
done

row "shipping 100 x 5 MB"
for round in $(seq 1 "${SHIPPING_ROUNDS:-2}"); do
  for build in "$before" "$after"; do
    echo "round $round, $build (load $(cut -d' ' -f1 /proc/loadavg)):"
    "$build/bench/vantora_bench_shipping" 2>&1 | grep -E '^BM_'
  done
done

for program in access permissions platform_config auth; do
  for build in "$before" "$after"; do
    row "$program, $build"
    "$build/bench/vantora_bench_$program" 2>&1 | grep -E '^BM_'
  done
done
