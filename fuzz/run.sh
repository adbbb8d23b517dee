#!/usr/bin/env bash
# Builds the libFuzzer programs with Debian's clang (in build-fuzz/ of the
# checkout) and runs one target, several, or all of them for a given time.
#
# usage: fuzz/run.sh [-t SECONDS] [-p PARALLEL] [-b] [TARGET... | all]
#   -t  run time of each target (default 600)
#   -p  targets run at the same time (default 1)
#   -b  build only
#   env JOBS: build jobs (default 3); FUZZ_ARGS: more libFuzzer flags
#
# New inputs are kept in build-fuzz/corpus/<target>/, beside the seeds of
# fuzz/corpus/<target>/ (which the run only reads), with the dictionary
# fuzz/dict/<target>.dict where there is one; crashes go to
# build-fuzz/artifacts/<target>/ and each run's output to
# build-fuzz/logs/<target>.log. A crash worth keeping is copied into
# fuzz/corpus/<target>/ under a name that says what it is, so that the test
# run replays it.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build-fuzz"
seconds=600
parallel=1
build_only=0
while getopts "t:p:bh" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    p) parallel=$OPTARG ;;
    b) build_only=1 ;;
    *) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all_targets=$(sed -n 's/^ *\([a-z_0-9]*\):Fuzz[A-Za-z]*)\?$/\1/p' "$top/fuzz/CMakeLists.txt")
if [[ $# -eq 0 || "$1" == all ]]; then
  targets=$all_targets
else
  targets="$*"
  for t in $targets; do
    grep -qx "$t" <<<"$all_targets" || { echo "unknown target: $t (have: $(echo $all_targets))"; exit 2; }
  done
fi

command -v clang++ >/dev/null || { echo "clang++ is missing: scripts/install-deps.sh --fuzz"; exit 1; }
if [[ ! -f "$build/build.ninja" ]]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$top" -B "$build" -G Ninja -DVANTORA_BUILD_FUZZ=ON "${launcher[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target $(for t in $targets; do echo "fuzz_$t"; done)
((build_only)) && exit 0

run_one() {
  local t=$1
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t/" log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local seeds="$top/fuzz/corpus/$t"
  mkdir -p "$seeds"
  local dict=()
  [[ -f "$top/fuzz/dict/$t.dict" ]] && dict=(-dict="$top/fuzz/dict/$t.dict")
  # -timeout: one input taking longer is a hang; -rss_limit_mb: a bound on
  # the memory one input may cost.
  "$build/fuzz/fuzz_$t" "$work" "$seeds" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=20 -artifact_prefix="$artifacts" -print_final_stats=1 -print_funcs=0 "${dict[@]}" \
    ${FUZZ_ARGS:-} \
    >"$log" 2>&1 || true
  local runs seconds_run cov_line
  runs=$(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  # A run that stopped on a crash has no end line.
  seconds_run=$(grep -aE '^Done [0-9]+ runs in' "$log" | awk '{print $5}' || true)
  cov_line=$(grep -aE '^#[0-9]+' "$log" | tail -1 || true)
  printf '%-16s %s runs in %s s | %s | corpus %s files | artifacts %s\n' "$t" "${runs:-?}" \
    "${seconds_run:-(stopped early)}" "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$cov_line" || true)" \
    "$(find "$work" -type f | wc -l)" "$(find "$artifacts" -type f | wc -l)"
}

# The scratch folders of fuzzing processes that ended without their exit
# handlers (a crash, a time-out): their names hold the process id.
remove_orphan_scratch() {
  local dir pid
  for dir in /dev/shm/vantora-fuzz-* "${TMPDIR:-/tmp}"/vantora-fuzz-*; do
    [[ -d "$dir" ]] || continue
    pid=${dir##*/vantora-fuzz-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null || rm -rf "$dir"
  done
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
remove_orphan_scratch
