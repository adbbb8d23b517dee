# shellcheck shell=bash
# Shell helpers shared by the benchmark scripts; source it, do not run it.

# A TCP port free on 127.0.0.1 at the moment of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 10 s for URL to answer 2xx.
wait_for() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not answering: $1" >&2
  return 1
}

# Waits up to SECONDS (default 10) for PATTERN to appear in FILE.
wait_for_line() {
  local file=$1 pattern=$2 seconds=${3:-10}
  for _ in $(seq 1 $((seconds * 20))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line matching \"$pattern\" in $file after ${seconds}s" >&2
  return 1
}

# "RSS_KB PSS_KB" of a process.
memory_kb() {
  awk '$1 == "Rss:" { r = $2 } $1 == "Pss:" { p = $2 } END { print r, p }' "/proc/$1/smaps_rollup"
}

# "RSS x MB  Pss y MB" of a process.
memory() {
  memory_kb "$1" | awk '{ printf "RSS %6.1f MB  Pss %6.1f MB", $1 / 1024, $2 / 1024 }'
}

# User plus system CPU time of a process so far, in seconds. The command name
# in /proc/PID/stat may hold spaces, so the fields are counted after its ")".
cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$ticks" '{ printf "%.2f", ($12 + $13) / hz }'
}

# Whether a process runs (an ended child not yet waited for does not).
running() {
  [[ -r /proc/$1/stat ]] && [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) != Z ]]
}

# Stops a child of this shell with SIGNAL (default TERM), and with SIGKILL
# when it has not ended 15 s later, so a hung stop cannot hold the run.
stop_child() {
  local pid=$1 signal=${2:-TERM}
  [[ -n "$pid" ]] || return 0
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    running "$pid" || break
    sleep 0.05
  done
  if running "$pid"; then
    echo "pid $pid still running 15 s after SIG$signal: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
