#!/bin/sh
# Runs the host test suite N times (default 5) in one of two modes:
#   loaded (default)  the way a small, loaded CI machine would: pinned to two
#                     cores with four busy loops on those same cores;
#   idle              on all cores of an idle machine, ctest -j the number of
#                     cores: the fast scheduling in which a lock that does not
#                     serve in order starves its waiters.
# Builds host-debug first when needed. Reports each run's result and failing
# tests; exit status non-zero if any run failed.
#   usage: scripts/stress.sh [--idle] [runs]
#   STRESS_CPUS  loaded mode: cores to pin to (default 0,1)
#   STRESS_BUSY  loaded mode: busy loops beside the suite (default 4)
#   STRESS_JOBS  ctest -j (default 4 loaded, the core count idle)
set -u
cd "$(dirname "$0")/.."
. scripts/env.sh
mode=loaded
if [ "${1:-}" = "--idle" ]; then
  mode=idle
  shift
fi
runs=${1:-5}
case $runs in '' | *[!0-9]*) echo "usage: $0 [--idle] [runs]" >&2; exit 2 ;; esac
if [ $mode = idle ]; then
  cpus=0-$(($(nproc) - 1))
  busy=0
  jobs=${STRESS_JOBS:-$(nproc)}
else
  cpus=${STRESS_CPUS:-0,1}
  busy=${STRESS_BUSY:-4}
  jobs=${STRESS_JOBS:-4}
fi
# Every test must run here: a missing sandbox or native fails, it does not skip.
TESSARON_REQUIRE_ALL=${TESSARON_REQUIRE_ALL:-1}
export TESSARON_REQUIRE_ALL

mkdir -p build
{ cmake --preset host-debug >/dev/null && cmake --build --preset host-debug -j "$JOBS" >build/host-debug.log 2>&1; } || {
  tail -40 build/host-debug.log
  echo "stress: host-debug does not build" >&2
  exit 1
}

pids=""
stop_busy() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  pids=""
}
trap 'stop_busy' EXIT
trap 'stop_busy; exit 130' INT
trap 'stop_busy; exit 143' TERM
i=0
while [ $i -lt "$busy" ]; do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
echo "stress ($mode): $runs runs of the host suite on cores $cpus (ctest -j$jobs) beside $busy busy loops"

log=build/host-debug/stress-$mode
mkdir -p "$log"
failed_runs=0
r=1
while [ "$r" -le "$runs" ]; do
  start=$(date +%s)
  (cd build/host-debug && taskset -c "$cpus" ctest -j "$jobs" --output-on-failure) >"$log/run$r.log" 2>&1
  rc=$?
  secs=$(($(date +%s) - start))
  summary=$(grep -E '^[0-9]+% tests passed' "$log/run$r.log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "run $r: passed in ${secs} s ($summary)"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $r: FAILED in ${secs} s ($summary); log $log/run$r.log"
    sed -n '/^The following tests FAILED:/,$p' "$log/run$r.log" | sed -n '2,$p' | grep -v '^Errors while running' | sed 's/^[[:space:]]*/    /'
  fi
  r=$((r + 1))
done
echo "stress ($mode): $((runs - failed_runs)) of $runs runs passed"
[ $failed_runs -eq 0 ]
