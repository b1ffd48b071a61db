#!/bin/sh
# Times the quickstart: from the command to a cluster whose `oxstatus` shows an available schedd and an idle
# startd, and to the sample job's output; the median of RUNS (default 5). Usage: bench/quickstart_times.sh
# [BUILD] (default: build). Times are wall-clock milliseconds.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${RUNS:-5}

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

up_times=""
job_times=""
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  work=$(mktemp -d)
  start=$(now_ms)
  cfg=$(OX_BUILD="$build" "$here/scripts/quickstart")
  dir=$(dirname "${cfg#OXBAR_CFG=}")
  # The summary's lines: a schedd that is available and a startd that is idle.
  deadline=$((start + 60000))
  until OXBAR_CFG="${cfg#OXBAR_CFG=}" "$build/commands/oxstatus" 2>/dev/null | grep -q " Avail .* Idle "; do
    [ "$(now_ms)" -lt "$deadline" ] || { echo "run $i: no available schedd and idle startd in 60 s" >&2; break; }
    sleep 0.05
  done
  up=$(( $(now_ms) - start ))
  (cd "$work" && OXBAR_CFG="${cfg#OXBAR_CFG=}" "$build/commands/oxsubmit" -q "$here/etc/sample.job")
  until [ -s "$work/oxbar-sample.out" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || { echo "run $i: no sample output in 60 s" >&2; break; }
    sleep 0.05
  done
  done_ms=$(( $(now_ms) - start ))
  "$here/scripts/quickstart" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work" "$dir"
  up_times="$up_times $up"
  job_times="$job_times $done_ms"
done
echo "quickstart to oxstatus (schedd Avail, startd Idle): median $(echo $up_times | tr ' ' '\n' | median) ms (runs:$up_times)"
echo "quickstart to the sample job's output:              median $(echo $job_times | tr ' ' '\n' | median) ms (runs:$job_times)"
