#!/bin/sh
# Runs every libFuzzer target built in build/fuzz (cmake --preset fuzz) for
# FUZZ_SECONDS (default 60) each, starting from its seed corpus (the folder
# corpus/<target> beside its source), as many at once as the machine has cores
# (FUZZ_JOBS to change that). Prints each target's executions; exit status
# non-zero when a target crashed, left a finding behind or cannot replay the
# corpus it grew, or when there is no target at all.
set -u
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export FUZZ_SECONDS
logs=build/fuzz/logs

if [ "${1:-}" = "--one" ]; then
  f=$2
  name=$(basename "$f")
  log=$logs/$name.log
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for seeds in $(find tests -type d -path "*/corpus/$name"); do cp -r "$seeds"/. "$work"/; done
  seeds=$(ls "$work" | wc -l)
  start=$(date +%s)
  "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$name-" "$work" >"$log" 2>&1
  rc=$?
  secs=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  status=ok
  if [ $rc -ne 0 ]; then
    status="FAILED (exit $rc)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -20
  fi
  # The grown corpus must replay cleanly; a crash leaves an artifact behind.
  if ! "$f" -runs=0 "$work" >>"$log" 2>&1; then status="FAILED (corpus replay)"; fi
  if ls build/fuzz/"$name"-* >/dev/null 2>&1; then
    status="FAILED (finding: $(ls build/fuzz/"$name"-* | tr '\n' ' '); remove it once mended)"
  fi
  printf '%-20s %10s executions in %3s s (%s/s), %s seeds -> %s inputs: %s\n' "$name" "$execs" \
    "$secs" "$((execs / (secs > 0 ? secs : 1)))" "$seeds" "$(ls "$work" | wc -l)" "$status"
  [ "$status" = ok ]
  exit
fi

mkdir -p "$logs"
targets=$(find build/fuzz/bin -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ -z "$targets" ]; then
  echo "fuzz: no targets in build/fuzz/bin (cmake --preset fuzz && cmake --build --preset fuzz)"
  exit 1
fi
jobs=${FUZZ_JOBS:-$(nproc)}
echo "fuzz: $(echo "$targets" | wc -l) targets, ${FUZZ_SECONDS} s each, up to $jobs at once; logs in $logs"
echo "$targets" | xargs -P "$jobs" -n 1 scripts/fuzz.sh --one
