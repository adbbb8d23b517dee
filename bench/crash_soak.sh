#!/usr/bin/env bash
# The crash test of the system tests, run for as long as asked: the real
# program beside the stand-in platform, killed with SIGKILL again and again
# while a generator writes and rotates numbered lines and the repository
# manager fails a share of the uploads. At the end it prints one line:
# lines generated, lines stored, missing, stored twice, kills survived.
# It fails when a line was never stored.
#
#   bench/crash_soak.sh [seconds] [path to vantora_system_test]
#
# SECONDS defaults to 600. Without the second argument the test binary of
# build-test/ is used (built there with the usual test build). SEED repeats
# a round's random choices; DISK_FILL=1 (as root) also fills the node's disk
# once, half way through.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
binary=${2:-build-test/tests/system/vantora_system_test}
if [[ ! -x $binary ]]; then
  echo "no test binary at $binary: cmake --build build-test --target vantora_system_test" >&2
  exit 2
fi
export VANTORA_CRASH_SOAK_SECONDS=$seconds
[[ -n ${SEED:-} ]] && export VANTORA_CRASH_SEED=$SEED
[[ -n ${DISK_FILL:-} ]] && export VANTORA_CRASH_DISK_FILL=$DISK_FILL
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
exec "$binary" --gtest_filter='CrashTest.*' --gtest_brief=1
