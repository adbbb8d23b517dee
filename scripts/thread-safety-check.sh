#!/usr/bin/env bash
# Compiles every source of the code base with clang's thread-safety analysis,
# syntax only, so that a member read or written without the lock that guards
# it (or a function called without the lock it requires) fails the build.
# Takes the include paths and defines from the build folder's
# compile_commands.json (the sources must have been configured there, and the
# generated headers built); only the thread-safety warnings count, the rest of
# clang's opinions on third-party headers are off.
#   scripts/thread-safety-check.sh [build-dir]   (default build-test)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${VANTORA_TEST_BUILD_DIR:-build-test}}
db="$build_dir/compile_commands.json"
clangxx=${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}
jobs=${VANTORA_THREAD_SAFETY_JOBS:-$(nproc)}
if [[ -z "$clangxx" ]]; then
  echo "thread-safety-check: clang++ not found" >&2
  exit 1
fi
if [[ ! -f "$db" ]]; then
  echo "thread-safety-check: $db is missing; configure the build first" >&2
  exit 1
fi

# One shell command a line: the build's own command with the compiler swapped
# for clang, the output and the code generation flags dropped, and the
# analysis switched on. The code base's own sources only: generated code and
# anything else under the build folder are left out, but for the unity
# batches, which include the test sources they stand for.
#  - clang 14 spells C++23 "c++2b" and cannot parse the standard library's
#    <expected>; scripts/clang-compat stands in for it, ahead of the library.
#  - warning flags are the build's (g++ knows some that clang does not), so
#    all of them go; -Wno-everything and then the analysis alone, as errors.
#  - the headers nearly every source includes (the build's lists, made by
#    cmake/VantoraCompileSpeed.cmake) are parsed once into a precompiled
#    header, one for the code and one with the test framework for the
#    tests, rather than once per source: that was half of each source's
#    time. -pthread everywhere, as the headers are made with it. The
#    templates those headers use are instantiated (and analysed) once, in
#    the precompiled header, rather than in every source that uses them
#    (-fpch-instantiate-templates: 17% less CPU for the whole check).
compat="$PWD/scripts/clang-compat"
pch_dir="$(realpath "$build_dir")/pch"
for list in sources tests; do
  if [[ ! -f "$pch_dir/$list.h" ]]; then
    echo "thread-safety-check: $pch_dir/$list.h is missing; configure the build again" >&2
    exit 1
  fi
  defines=()
  [[ "$list" == tests ]] && defines=(-DGTEST_HAS_PTHREAD=1)
  "$clangxx" -std=c++2b -isystem "$compat" -pthread -I"$PWD" -isystem "$(realpath "$build_dir")/generated" \
    "${defines[@]}" -Wno-everything -Wthread-safety -Werror=thread-safety \
    -Xclang -fpch-instantiate-templates -x c++-header "$pch_dir/$list.h" -o "$pch_dir/$list.h.pch" -MD -MF "$pch_dir/$list.h.pch.d"
done
commands=$(jq -r --arg clang "$clangxx" --arg compat "$compat" --arg root "$PWD" --arg build "$(realpath "$build_dir")" --arg pch "$pch_dir" '
  .[]
  | select(if (.file | startswith($build + "/")) then (.file | test("/unity/[^/]+[.]cc$"))
           else (.file | startswith($root + "/")) end)
  | .file as $file
  | (.command | split(" ") | map(select(length > 0))) as $args
  | [ range(1; $args | length) as $i
      | select(($args[$i] | test("^-[ID]|^-isystem$|^-pthread$")) or $args[$i - 1] == "-isystem")
      | $args[$i] ]
  | (if index("-DGTEST_HAS_PTHREAD=1") then "tests" else "sources" end) as $list
  | [$clang, "-std=c++2b", "-isystem", $compat, "-pthread", "-include-pch", "\($pch)/\($list).h.pch",
     "-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"] + . + [$file]
  | join(" ")
' "$db")
count=$(wc -l <<<"$commands")
echo "thread-safety-check: $count sources with $(basename "$clangxx"), $jobs at a time"

# A source that passed before with the same inputs passes again: those are
# left out (scripts/thread-safety-cache.py; VANTORA_THREAD_SAFETY_CACHE=off
# checks every source). Each line that is left: the stamp to make once it
# passes, a tab, the command.
if [[ "${VANTORA_THREAD_SAFETY_CACHE:-}" == off ]]; then
  jobs_list=$(sed 's/^/-\t/' <<<"$commands")
else
  jobs_list=$(python3 scripts/thread-safety-cache.py "$build_dir" "$clangxx" <<<"$commands")
fi

# xargs stops taking new commands once one fails with 255; any other failure
# is counted and reported at the end.
run='stamp=${1%%	*}; eval "${1#*	}" && { [ "$stamp" = - ] || : >"$stamp"; }'
if [[ -n "$jobs_list" ]] && ! xargs -d '\n' -P "$jobs" -n 1 sh -c "$run" _ <<<"$jobs_list"; then
  echo "thread-safety-check: FAILED (see the errors above)" >&2
  exit 1
fi
echo "thread-safety-check: clean"
