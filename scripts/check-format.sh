#!/usr/bin/env bash
# Checks that the C++ files changed since a base commit are formatted as
# .clang-format says; files nobody touched are left to their own commit.
#   scripts/check-format.sh [base]   (default HEAD~1)
set -euo pipefail
cd "$(dirname "$0")/.."

base=${1:-HEAD~1}
clang_format=${CLANG_FORMAT:-$(command -v clang-format || command -v clang-format-14 || true)}
if [[ -z "$clang_format" ]]; then
  echo "check-format: clang-format not found" >&2
  exit 1
fi

if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "check-format: no commit $base to compare with" >&2
  exit 1
fi

# Added, copied, modified or renamed since the base, and still there.
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- \
  '*.cc' '*.h' '*.cpp' '*.hpp')
if (( ${#files[@]} == 0 )); then
  echo "check-format: no C++ file changed since $base"
  exit 0
fi
if ! "$clang_format" --dry-run -Werror "${files[@]}"; then
  echo "check-format: FAILED; run $clang_format -i on the files above" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files changed since $base, all formatted"
