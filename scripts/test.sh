#!/usr/bin/env bash
# Installs what is missing, checks the layout of the changed C++ files, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test; beside the tests, clang's
# thread-safety analysis over every source (scripts/thread-safety-check.sh).
#   --tsan   instead: a ThreadSanitizer build in build-tsan and the whole
#            suite under it (slower; not part of CI)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Every #include against the modules the build declares; fast, so first.
python3 scripts/check-modules.py
# The C++ files the last commit changed (or those since VANTORA_FORMAT_BASE)
# as .clang-format lays them out.
./scripts/check-format.sh "${VANTORA_FORMAT_BASE:-HEAD~1}"

jobs=$(nproc)
# A compiler cache shared by every checkout on the machine: a second clean
# clone rebuilds from it. Paths are taken relative to the checkout, so the
# cache hits whatever folder the clone sits in.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  # A precompiled header is hashed by its content; these let the sources
  # that use it hit the cache too (no source reads __DATE__ or __TIME__).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ "${1:-}" == "--tsan" ]]; then
  build_dir=${VANTORA_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE= -DVANTORA_TSAN=ON \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DVANTORA_UNITY=ON "${launcher[@]}"
  cmake --build "$build_dir" -j "$jobs"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
  exec ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900
fi

build_dir=${VANTORA_TEST_BUILD_DIR:-build-test}
# No optimisation and line tables only: the tests are bound by I/O, not by
# CPU, and this roughly halves the compile time on a small machine.
# The sources in unity batches (cmake/VantoraCompileSpeed.cmake).
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE= -DVANTORA_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-O0 -g1" -DVANTORA_UNITY=ON "${launcher[@]}"
build_start=$SECONDS
cmake --build "$build_dir" -j "$jobs"
echo "test.sh: build $((SECONDS - build_start)) s"

# The shipped programs carry no test code: no seam, fake or test framework,
# and vantora none of the stand-in.
./scripts/check-binary-symbols.sh "$build_dir"

# LeakSanitizer is on: a test (or a program it runs) that leaks fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The compiler's lock check runs beside the tests rather than after them: it
# needs only the configured build (compile_commands.json and the generated
# headers). On every core but at the lowest priority, so that the tests'
# own deadlines keep their room while it takes what they leave, and all
# of the machine once they are done.
check_log="$build_dir/thread-safety-check.log"
VANTORA_THREAD_SAFETY_JOBS=${VANTORA_THREAD_SAFETY_JOBS:-$jobs} \
  nice -n 19 ./scripts/thread-safety-check.sh "$build_dir" >"$check_log" 2>&1 &
check_pid=$!

# As many tests at a time as cores: most tests wait rather than compute, but
# the system tests hold time budgets (a stop within 10 s) that a start of
# twice as many sanitized programs at once has overrun. VANTORA_TEST_JOBS
# raises it where the machine has room.
test_jobs=${VANTORA_TEST_JOBS:-$jobs}
tests_start=$SECONDS
tests_rc=0
ctest --test-dir "$build_dir" --output-on-failure -j "$test_jobs" --timeout 300 || tests_rc=$?
echo "test.sh: tests $((SECONDS - tests_start)) s ($test_jobs at a time)"
check_rc=0
wait "$check_pid" || check_rc=$?
echo "test.sh: tests and thread-safety check $((SECONDS - tests_start)) s"
cat "$check_log"
if (( check_rc != 0 )); then
  echo "test.sh: the thread-safety check failed" >&2
fi
if (( tests_rc != 0 )); then
  echo "test.sh: tests failed" >&2
fi
if (( tests_rc != 0 || check_rc != 0 )); then
  exit 1
fi
