#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${VANTORA_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
# No optimisation and line tables only: the tests are bound by I/O, not by
# CPU, and this roughly halves the compile time on a small machine.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE= -DVANTORA_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-O0 -g1"
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
