#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, so a second run costs seconds.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ninja-build ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libboost1.81-dev libssl-dev zlib1g-dev
  libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libdeflate-dev
  etcd-server etcd-client curl
  prometheus
  libdw-dev                           # symbolizes profiles in-process
  golang-go unzip json-schema-test-suite  # tests: pprof reader, zip checker, JSON Schema corpus
  clang jq clang-format               # the thread-safety and format checks
  python3 openssl                     # the test scripts; the etcd fixture's certificates
  # gRPC's TLS reads the system's trusted roots; on a machine without them
  # it falls back to a copy of its own that it never frees, which the leak
  # check reports at the exit of every test program that made a TLS channel.
  ca-certificates
)
if [[ "${1:-}" == "--bench" ]]; then
  # load generator, the baselines beside which the service is measured, and
  # what the benchmark scripts run (bench/run-all.sh)
  packages+=(wrk nginx-light prometheus-node-exporter)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libfuzzer-14-dev)
fi

# One query for every package: one dpkg-query a package took seconds in all
# on a loaded machine, at the start of every test run.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [[ "$status" == "install ok installed" ]]; then
    installed[$name]=1
  fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [[ -z "${installed[$p]:-}" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
