#!/usr/bin/env bash
# Lays out a product home for a demonstration: keys, a node id, shipping
# every few seconds, and files where the node's services leave them (rotated
# request and audit logs, usage and usage-metrics files, and live files that
# the stop flush rotates and ships). Run again, it keeps the keys, rewrites
# system.yaml and adds fresh sample files.
#
# usage: demo-home.sh HOME --router-port N --http-port N [--interval SECONDS]
#                     [--multi-tenant --etcd URL --etcd-password-file FILE
#                      --cell ID --tenants "t1 t2"]
set -euo pipefail

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }

[[ $# -ge 1 && $1 != -* ]] || { usage >&2; exit 2; }
home=$1
shift
router_port=
http_port=
interval=5
multi_tenant=false
etcd_url=
etcd_password_file=
cell=demo
tenants="t1 t2"
while [[ $# -gt 0 ]]; do
  case $1 in
    --router-port) router_port=$2; shift 2 ;;
    --http-port) http_port=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --multi-tenant) multi_tenant=true; shift ;;
    --etcd) etcd_url=$2; shift 2 ;;
    --etcd-password-file) etcd_password_file=$2; shift 2 ;;
    --cell) cell=$2; shift 2 ;;
    --tenants) tenants=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo-home.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $router_port =~ ^[0-9]+$ && $http_port =~ ^[0-9]+$ ]] ||
  { echo "demo-home.sh: --router-port and --http-port take port numbers" >&2; exit 2; }
[[ $interval =~ ^[1-9][0-9]*$ ]] || { echo "demo-home.sh: --interval takes whole seconds" >&2; exit 2; }
if $multi_tenant; then
  [[ -n $etcd_url && -r $etcd_password_file ]] ||
    { echo "demo-home.sh: --multi-tenant needs --etcd and a readable --etcd-password-file" >&2; exit 2; }
fi

# 32 random bytes as hex, from the kernel: no tool beyond coreutils.
random_hex() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }

etc=$home/var/etc
umask 077
mkdir -p "$etc/security"
for key in master join; do
  [[ -s $etc/security/$key.key ]] || random_hex >"$etc/security/$key.key"
done
umask 022

# The product of the node's services: the repository manager (kqdv), whose
# rotated logs the service ships, as it finds it in the router's health
# document (single-tenant) or as configured (multi-tenant).
service=kqdv
{
  echo "shared:"
  echo "  node:"
  echo "    id: demo-node"
  if $multi_tenant; then
    echo "  multiTenant:"
    echo "    enabled: true"
    echo "    cellId: $cell"
    echo "    tenantRegistryClient:"
    echo "      endpoints: [\"$etcd_url\"]"
    echo "      username: root"
    echo "      password: \"$(<"$etcd_password_file")\""
    echo "      dialTimeoutSecs: 2"
    echo "      requestTimeoutSecs: 5"
  fi
  echo "router:"
  echo "  entrypoints:"
  echo "    internalPort: $router_port"
  echo "vantora:"
  echo "  listenAddr: 127.0.0.1"
  echo "  httpPort: $http_port"
  if $multi_tenant; then
    echo "  multiTenantEnabled: true"
    echo "  productName: $service"
  fi
  echo "  shipping:"
  echo "    pollingIntervalSecs: $interval"
  echo "  consumption:"
  echo "    pollingIntervalSecs: $interval"
  echo "  logging:"
  echo "    application:"
  echo "      level: info"
} >"$etc/system.yaml.new"
# The file may hold the registry password: its owner alone reads it.
chmod 600 "$etc/system.yaml.new"
mv "$etc/system.yaml.new" "$etc/system.yaml"

# Rotated files are named as the node's services name them: service, log,
# then the time of rotation.
stamp=$(date -u +%Y-%m-%dT%H-%M-%S.%3N)
now_ms=$(date +%s%3N)
request_line() { printf '%s|%s|127.0.0.1|GET|/depovault/api/v1/system/ping|200|-1|12|2.5|-|curl\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" "$1"; }

if ! $multi_tenant; then
  archived=$home/var/log/archived
  usage=$home/var/data/$service/usage
  mkdir -p "$archived" "$usage/archived"
  for i in 1 2 3; do request_line "req-$i"; done >"$archived/$service-request-$stamp.log"
  printf '%s|user admin logged in\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$archived/$service-audit-$stamp.log"
  printf 'kqdv_usage_artifacts_total 42 %s\n' "$now_ms" >"$usage/archived/$service-usage-$stamp.log"
  printf 'kqdv_usage_metrics_storage_bytes 1024 %s\n' "$now_ms" >"$usage/archived/$service-usage-metrics-$stamp.log"
  # Live files, still being written: the stop flush rotates and ships them.
  request_line live >>"$home/var/log/$service-request.log"
  printf 'kqdv_usage_live_total 1 %s\n' "$now_ms" >>"$usage/$service-usage.log"
else
  # Each tenant's usage lands in a folder of its own; the tenants' logs
  # arrive mixed in one archive, which run.sh drops in once the service
  # watches the folder.
  for t in $tenants; do
    mkdir -p "$home/var/data/$service/usage/archived/$t"
    printf 'kqdv_usage_artifacts_total{tenant_id="%s"} 7 %s\n' "$t" "$now_ms" \
      >"$home/var/data/$service/usage/archived/$t/$service-usage-$stamp.log"
  done
  mkdir -p "$home/var/log/archived"
fi
