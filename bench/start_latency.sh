#!/usr/bin/env bash
# Start latency on one machine: a central manager, a schedd and a startd of this host from a build folder,
# run in a temporary folder; submits jobs one after the other (the next once the last one's task ran) and
# prints the median time from the start of `oxsubmit` to the exec of the job's task. The task is /bin/date,
# which writes the time it runs into the job's output file. The machine has room for several steps, so that
# the end of one job does not hold up the start of the next.
# usage: bench/start_latency.sh [BUILD_DIR] [JOBS]        (defaults: build, 200)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
jobs=${2:-200}
for b in cm/Oxbar_negotiator peers/Oxbar_schedd peers/Oxbar_startd commands/oxsubmit; do
  [ -x "$build/$b" ] || { echo "start_latency: $build/$b is not built" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/ox-latency.XXXXXX)
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$here/scripts/test-munged" stop "$dir/munge" || true
  rm -rf "$dir"
}
trap cleanup EXIT
"$here/scripts/test-munged" start "$dir/munge"

# Free ports for every listener (the system's choice, let go just before the daemons take them).
read -r cm_stream cm_collector schedd_port startd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("", 0))
print(*[x.getsockname()[1] for x in s])')
host=$(hostname)
user=$(id -un)
group=$(id -gn)
mkdir -p "$dir/work" "$dir/local"
chmod 1777 "$dir/work"
cat >"$dir/Oxbar_admin" <<EOF
$host: type = machine
          schedd_host = true
          class = small(4)
          max_starters = 4
          startd_port = $startd_port
EOF
config() {  # the configuration of one daemon folder; the daemons of one host share its COMM
  cat <<EOF
COMM = $dir/comm
LOG = $1
SPOOL = $1/spool
EXECUTE = $1
ADMIN_FILE = $dir/Oxbar_admin
CENTRAL_MANAGER_LIST = $host
MUNGE_SOCKET = $(readlink -f "$dir/munge/munge.socket")
MACHINE_UPDATE_INTERVAL = 2
NEGOTIATOR_MIN_CYCLE_DELAY = 1
NEGOTIATOR_MAX_CYCLE_DELAY = 2
NEGOTIATOR_STREAM_PORT = $cm_stream
NEGOTIATOR_COLLECTOR_PORT = $cm_collector
SCHEDD_STREAM_PORT = $schedd_port
SCHEDD_STATUS_PORT = 0
STARTD_STREAM_PORT = $startd_port
MASTER_STREAM_PORT = 0
CM_LOG = $1/NegotiatorLog
SCHEDD_LOG = $1/ScheddLog
STARTD_LOG = $1/StartdLog
EOF
}
for f in "$dir" "$dir/local"; do
  printf 'OxbarUserid = %s\nOxbarGroupid = %s\nOxbarConfig = Oxbar_config\nOxbarDB = none\n' \
    "$user" "$group" >"$f/Oxbar.cfg"
  config "$f" >"$f/Oxbar_config"
done

wait_for() {  # wait_for FILE TEXT: until TEXT is in FILE, at most a minute
  for _ in $(seq 1 6000); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "start_latency: no \"$2\" in $1" >&2
  exit 1
}
"$build/cm/Oxbar_negotiator" -C "$dir" >"$dir/negotiator.out" 2>&1 &
pids+=($!)
wait_for "$dir/NegotiatorLog" "Listening on port $cm_stream"
"$build/peers/Oxbar_startd" -C "$dir/local" >"$dir/startd.out" 2>&1 &
pids+=($!)
"$build/peers/Oxbar_schedd" -f -C "$dir/local" >"$dir/schedd.out" 2>&1 &
pids+=($!)
wait_for "$dir/local/ScheddLog" "Got EnableNegotiatorQueue order from "
wait_for "$dir/NegotiatorLog" "Marking startd available in machine object for $host"

export OXBAR_CFG="$dir/local/Oxbar.cfg" TMPDIR="$dir/work"
lat=()
for i in $(seq 1 "$jobs"); do
  out="$dir/work/t.$i"
  printf '#!/bin/sh\n#OX class = small\n#OX executable = /bin/date\n#OX arguments = +%%s.%%N\n#OX output = %s\n#OX error = /dev/null\n#OX end_step\n' \
    "$out" >"$dir/work/job.cmd"
  t0=$(date +%s.%N)
  "$build/commands/oxsubmit" "$dir/work/job.cmd" >/dev/null
  for _ in $(seq 1 6000); do
    [ -s "$out" ] && break
    sleep 0.005
  done
  [ -s "$out" ] || { echo "start_latency: job $i did not run within a minute" >&2; exit 1; }
  lat+=("$(awk -v a="$t0" -v b="$(cat "$out")" 'BEGIN { printf "%.6f", b - a }')")
done
printf '%s\n' "${lat[@]}" | sort -n | awk -v n="$jobs" '
  { v[NR] = $1 }
  END {
    m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "start latency, oxsubmit to exec, %d jobs: median %.1f ms (min %.1f ms, max %.1f ms)\n", n, m * 1000, v[1] * 1000, v[n] * 1000
  }'
