#!/usr/bin/env bash
# Fails when a shipped program carries test code: reads the demangled symbol
# tables (nm -C) of vantora and vantora-standin and names every symbol of a
# test seam (ForTest), of a test namespace (testing::, the fixtures), of
# GoogleTest or of a fake; for vantora also every symbol of the stand-in
# platform, which only tests and the stand-in program may link.
#   check-binary-symbols.sh [build folder]   (default: build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-test}

# What only test code defines: the seams' suffix, the test namespaces, the
# test framework, and the fakes and recorders of the testing modules.
test_code='ForTest|(^|[^A-Za-z0-9_])testing::|gtest|gmock|testrecords::|fixtures::'
test_code+='|FakeAccessClient|FakeGrpcServer|MemoryOutput|RecordingLogger|RecordingTracer'
test_code+='|AppContextFixture|ProgramProcess|EtcdFixture|StandinClientTest|PlatformTest'
standin_code='(^|[^A-Za-z0-9_])standin::'

status=0
check() {
  local program=$1 pattern=$2
  local path="$build_dir/$program"
  if [[ ! -x "$path" ]]; then
    echo "check-binary-symbols: $path is missing: build it first" >&2
    status=1
    return
  fi
  local found
  # nm lists "address type name"; only the names are matched.
  found=$(nm -C "$path" | cut -c20- | grep -E "$pattern" | sort -u || true)
  if [[ -n "$found" ]]; then
    echo "check-binary-symbols: $path carries test code ($(wc -l <<<"$found") symbols):" >&2
    head -n 50 <<<"$found" | sed 's/^/  /' >&2
    status=1
  else
    echo "check-binary-symbols: $path: $(nm -C "$path" | wc -l) symbols, none of test code"
  fi
}

check cmd/vantora/vantora "$test_code|$standin_code"
check standin/vantora-standin "$test_code"
exit $status
