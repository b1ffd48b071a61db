#!/usr/bin/env bash
# Scale-across times on three clusters on loopback (scripts/multicluster: m the MAIN on m1, a on a1, b on b1;
# b2's startd stays down, so that the step's two tasks go one to each LOCAL). Each run starts the clusters
# afresh and measures:
#   1. a `node = 2` scale-across step submitted on m, which can start at once: the MAIN's time from the start
#      of the cycle that starts it to its start order (target 100 ms), and how long each LOCAL stood frozen
#      in that cycle (target 500 ms), with the part of it the LOCAL took to answer the first Synchronize;
#   2. b's central manager stopped (SIGTERM: it tells m, which marks b down) and the same step submitted
#      again; it cannot start (a offers one node), and the MAIN cycles that schedule it must cost no
#      time-out: their lengths against half the scale-across time-out, and the time-out lines of m's log.
# The times come from the central managers' scale-across lines (debug flag 0x20000, which scripts/multicluster
# turns on), which carry wall-clock milliseconds: "SA: MAIN cycle N began at T ms", "SA: start order for step
# S queued to N clusters at T ms", "SA: LOCAL frozen at T ms", "SA: LOCAL answered D ms after it froze" and
# "SA: LOCAL released at T ms, frozen for D ms". All daemons share this machine's clock.
# A LOCAL answers a Synchronize from inside a dispatch cycle of its own, which the Synchronize requests; the
# negotiation loop holds that cycle back to NEGOTIATOR_MIN_CYCLE_DELAY after its last one (1 s in
# scripts/multicluster). OX_MIN_CYCLE_DELAY=0 (passed on to scripts/multicluster) shows the times without it.
#
# usage: bench/scale_across_times.sh [BUILD_DIR] [RUNS]     (defaults: build-release, 3)
#   Build first: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOX_BENCH=ON &&
#   ninja -C build-release cm/Oxbar_negotiator peers/Oxbar_schedd peers/Oxbar_startd commands/oxsubmit
# KEEP=1 keeps each run's folder (it is kept anyway when a run fails, and named).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
runs=${2:-3}
for b in cm/Oxbar_negotiator peers/Oxbar_schedd peers/Oxbar_startd commands/oxsubmit; do
  [ -x "$build/$b" ] || { echo "scale_across_times: $build/$b is not built" >&2; exit 2; }
done
# As scripts/multicluster configures them.
timeout_seconds=4
half_ms=$(( timeout_seconds / 2 * 1000 ))

dir=""
failed=0
cleanup() {
  [ -n "$dir" ] || return 0
  "$here/scripts/multicluster" stop "$dir/mc" >/dev/null 2>&1 || true
  if [ "$failed" = 1 ] || [ "${KEEP:-0}" = 1 ]; then
    echo "scale_across_times: the run's folder is kept: $dir" >&2
  else
    rm -rf "$dir"
  fi
  dir=""
}
trap cleanup EXIT
fail() { echo "scale_across_times: $*" >&2; failed=1; exit 1; }

wait_for() {  # wait_for FILE TEXT [SECONDS]: until TEXT is in FILE
  local n=$(( ${3:-60} * 100 ))
  for _ in $(seq 1 "$n"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# The step's command file: two nodes of one task each, on any cluster that allows scale-across jobs.
write_job() {
  cat >"$1" <<'EOF'
#!/bin/sh
#OX job_type = parallel
#OX node = 2
#OX tasks_per_node = 1
#OX cluster_option = scale_across
#OX class = small
#OX wall_clock_limit = 00:05:00
#OX executable = /bin/true
#OX output = /dev/null
#OX error = /dev/null
#OX end_step
EOF
}
submit() {  # the job id oxsubmit names
  local out
  out=$(cd "$dir/work" && OXBAR_CFG="$dir/mc/m/m1/Oxbar.cfg" "$build/commands/oxsubmit" job.cmd) ||
    fail "oxsubmit failed: $out"
  out=${out#*\"}
  echo "${out%%\"*}"
}

# The MAIN's time for STEP: "CYCLE MS" (the cycle whose start order it is, cycle start to start order).
main_time() {
  awk -v step="$1" '
    /SA: MAIN cycle [0-9]+ began at [0-9]+ ms$/ { cycle = $(NF - 4); began = $(NF - 1) }
    index($0, "SA: start order for step " step " queued") { print cycle, $(NF - 1) - began, began, $(NF - 1); exit }
  ' "$dir/mc/m/NegotiatorLog"
}
# A LOCAL's freeze that began between FROM and TO ms: "FROZEN_MS ANSWERED_MS" (- when not seen).
frozen_time() {
  awk -v from="$2" -v to="$3" '
    /SA: LOCAL frozen at [0-9]+ ms$/ { at = $(NF - 1); mine = at >= from && at <= to; answered = "-"; next }
    mine && /SA: LOCAL answered [0-9]+ ms after it froze$/ && answered == "-" { answered = $(NF - 4) }
    mine && /SA: LOCAL released at [0-9]+ ms, frozen for [0-9]+ ms$/ { print $(NF - 1), answered; found = 1; exit }
    END { if (!found) print "-", "-" }
  ' "$dir/mc/$1/NegotiatorLog"
}
# The same, once the LOCAL has logged its release (at most 30 s).
frozen_wait() {
  local got
  for _ in $(seq 1 3000); do
    got=$(frozen_time "$@")
    [ "${got%% *}" != - ] && break
    sleep 0.01
  done
  echo "$got"
}
# The MAIN cycles that synchronised on STEP, from line FROM of m's log: one "MS BEGAN_MS" per cycle.
cycles_with() {
  tail -n +"$2" "$dir/mc/m/NegotiatorLog" | awk -v step="$1" '
    /SA: MAIN cycle [0-9]+ began at [0-9]+ ms$/ { began = $(NF - 1); mine = 0 }
    index($0, "SA: Synchronize with locals on " step) { mine = 1 }
    mine && /OX: Do_hard_dispatching_time = / { for (i = 1; i <= NF; ++i) if ($i == "=") { printf "%d %s\n", $(i + 1) * 1000 + 0.5, began; break }; mine = 0 }
  '
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

main_all=""; frozen_all=""; down_all=""
echo "scale-across times, three clusters on loopback, NEGOTIATOR_MIN_CYCLE_DELAY ${OX_MIN_CYCLE_DELAY:-1}, $runs runs"
for run in $(seq 1 "$runs"); do
  dir=$(mktemp -d /tmp/ox-satimes.XXXXXX)
  chmod 755 "$dir"
  mkdir -m 1777 "$dir/work"
  write_job "$dir/work/job.cmd"
  OX_BUILD="$build" OX_UNSTARTED=b2 "$here/scripts/multicluster" start "$dir/mc" >"$dir/multicluster.out" 2>&1 ||
    fail "scripts/multicluster did not start the clusters: $(cat "$dir/multicluster.out")"
  for c in a b; do
    wait_for "$dir/mc/m/NegotiatorLog" "Cluster $c is marked UP." || fail "m did not mark $c up"
  done
  # The LOCALs' machines take the step's tasks: their central managers must know them.
  wait_for "$dir/mc/a/NegotiatorLog" 'STARTD update for "a1"' || fail "a1's startd did not report"
  wait_for "$dir/mc/b/NegotiatorLog" 'STARTD update for "b1"' || fail "b1's startd did not report"

  # 1. All three up.
  job=$(submit)
  step=$job.0
  wait_for "$dir/mc/m/NegotiatorLog" "SA: start order for step $step queued" 60 ||
    fail "run $run: no start order for $step within 60 s"
  read -r cycle main_ms began ordered < <(main_time "$step")
  line="run $run: MAIN cycle $cycle, cycle start to start order $main_ms ms; frozen:"
  for c in a b; do
    read -r frozen answered < <(frozen_wait "$c" "$began" "$ordered")
    line="$line $c $frozen ms (answered after $answered ms)"
    frozen_all="$frozen_all $frozen"
  done
  timeouts=$(grep -c "SA: Synchronize: timeout waiting for synchronize responses" "$dir/mc/m/NegotiatorLog" || true)
  [ "$timeouts" = 0 ] || line="$line; WARNING: $timeouts synchronisation time-outs with every LOCAL up"
  reaches=no
  wait_for "$dir/mc/m/NegotiatorLog" "OX: Step $step: state change " 60 &&
    for _ in $(seq 1 6000); do
      grep -q "OX: Step $step: state change .*->COMPLETED(" "$dir/mc/m/NegotiatorLog" && { reaches=yes; break; }
      sleep 0.01
    done
  echo "$line; completed on m: $reaches"
  main_all="$main_all $main_ms"

  # 2. b's central manager stopped; the MAIN learns it at once and marks b down.
  kill -TERM "$(sed -n 3p "$dir/mc/pids")"  # scripts/multicluster starts the central managers first: m, a, b
  wait_for "$dir/mc/m/NegotiatorLog" "Cluster b is marked DOWN." 30 || fail "run $run: m did not mark b down"
  from=$(( $(wc -l <"$dir/mc/m/NegotiatorLog") + 1 ))
  job=$(submit)
  step=$job.0
  for _ in $(seq 1 6000); do
    [ "$(cycles_with "$step" "$from" | wc -l)" -ge 3 ] && break
    sleep 0.01
  done
  cycles=$(cycles_with "$step" "$from")
  [ "$(echo "$cycles" | grep -c .)" -ge 3 ] || fail "run $run: fewer than 3 MAIN cycles scheduled $step within 60 s"
  lengths=$(echo "$cycles" | head -n 3 | awk '{ print $1 }' | tr '\n' ' ')
  longest=$(echo "$lengths" | tr ' ' '\n' | grep . | sort -n | tail -n 1)
  timeouts=$(tail -n +"$from" "$dir/mc/m/NegotiatorLog" |
    grep -cE "SA: Synchronize: timeout waiting|SA: timeout waiting on |timeout waiting for StepArrived|after timeout$" || true)
  frozen_a=""
  while read -r ms began; do
    read -r f _ < <(frozen_wait a "$began" $(( began + ms + 1 )))
    frozen_a="$frozen_a $f"
  done < <(echo "$cycles" | head -n 3)
  echo "run $run, b's CM stopped: the first 3 MAIN cycles with $step took ${lengths}ms (the half time-out is $half_ms ms); time-out lines: $timeouts; a frozen:${frozen_a} ms"
  down_all="$down_all $longest"
  cleanup
done

echo "median over $runs runs: MAIN cycle start to start order $(echo $main_all | tr ' ' '\n' | median) ms (runs:$main_all; target 100 ms)"
echo "                        LOCAL frozen $(echo $frozen_all | tr ' ' '\n' | median) ms (a and b per run:$frozen_all; target 500 ms)"
echo "                        longest MAIN cycle with b down $(echo $down_all | tr ' ' '\n' | median) ms (runs:$down_all; a time-out costs $half_ms ms or more)"
