#!/bin/sh
# Runs the whole test suite: host build (unit, device and JVM suites, seed
# corpus replays, the serial JVM suites on Android's FileDescriptor field, the
# sources compiled against Android's jni.h, and the ELF check), clang-tidy over
# the library's sources, the ARM64 build under qemu (with the ELF check's
# Android rules on libraries that break them, and the AAR packaging and its
# check), the JVM-free suites under AddressSanitizer+UndefinedBehaviorSanitizer,
# those with threads under ThreadSanitizer, valgrind over the JVM-free device
# suites, the device and JVM suites again with the simulators' replies cut
# into pieces (the host-debug build), every fuzzer for a bounded time (beside the other sections where there
# are cores to spare) and each benchmark briefly.
# Installs what is missing first. Exit status 0 only if all passed.
#
# What each section runs is the ctest preset of the same name
# (CMakePresets.json): the presets leave entries out by their labels
# (tests/CMakeLists.txt says what each label means); no test is named here.
#
# Every test must run here: a missing sandbox, simulator or native fails, it
# does not skip (TESSARON_REQUIRE_ALL=1), and a program that runs no test fails.
#   JOBS        build parallelism (default: the machine's cores)
#   CTEST_JOBS  ctest -j (default: JOBS)
#   FUZZ_SECONDS  time per fuzz target (default 60)
#   FUZZ_BESIDE   1: fuzzers beside the other sections (default with 8 cores or more)
set -u
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
. scripts/env.sh
TESSARON_REQUIRE_ALL=1
export TESSARON_REQUIRE_ALL
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export FUZZ_SECONDS
CTEST_JOBS=${CTEST_JOBS:-$JOBS}
passed=0
failed=0
failures=""
times=""
all_start=$(date +%s)

section() {  # title
  printf '\n######## %s\n' "$1"
  section_start=$(date +%s)
}
record() {  # name status [seconds]
  secs=${3:-$(($(date +%s) - section_start))}
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1)); result=passed
  else
    failed=$((failed + 1)); failures="$failures $1"; result=FAILED
  fi
  times="$times$(printf '  %-10s %4s s  %s' "$1" "$secs" "$result")
"
  echo "-------- $1: $result in $secs s"
}
build() {  # preset [command the build runs under]
  p=$1; shift
  cmake --preset "$p" >/dev/null && "$@" cmake --build --preset "$p" -j "$JOBS" >"build/$p.log" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then tail -60 "build/$p.log"; fi
  return $rc
}
run_ctest() {  # test preset [ctest args...]
  p=$1; shift
  ctest --preset "$p" --output-on-failure --no-tests=error -j "$CTEST_JOBS" "$@"
}

mkdir -p build

# With cores to spare the fuzzers run on their own cores beside the other
# sections and their result is collected at the end; a small machine runs them
# after the others instead, so that they do not crowd the timed device tests.
fuzz_beside=${FUZZ_BESIDE:-$([ "$(nproc)" -ge 8 ] && echo 1 || echo 0)}
fuzz_run() {
  s=$(date +%s)
  scripts/fuzz.sh >build/fuzz.out 2>&1
  rc=$?
  echo $(($(date +%s) - s)) >build/fuzz.secs
  return $rc
}
section "fuzzers: build$([ "$fuzz_beside" = 1 ] && echo ", then run in the background")"
fuzz_pid=""
fuzz_built=0
rm -f build/fuzz.secs
if build fuzz; then
  fuzz_built=1
  if [ "$fuzz_beside" = 1 ]; then
    fuzz_run &
    fuzz_pid=$!
  fi
else
  echo "fuzz build failed" >build/fuzz.out
fi
fuzz_build_secs=$(($(date +%s) - section_start))
echo "-------- fuzz build: $fuzz_build_secs s"

section "host: unit, device and JVM suites, corpus replays"
build host-debug
host_built=$?
[ $host_built -eq 0 ] && run_ctest host-debug
record host $?

section "host, replies cut: the device and JVM suites with every simulator reply in pieces"
# The same build; each program draws its own seed and names it when it fails.
[ $host_built -eq 0 ] && run_ctest host-cut
record cut $?

section "static analysis: clang-tidy over src/ (checks in .clang-tidy)"
# Each library source with the flags of the host build (its compile database,
# written when it is configured); a finding is an error (.clang-tidy), and so
# is a source that does not compile for clang.
tidy_sources=$(find src -name '*.cpp' | sort)
if [ -f build/host-debug/compile_commands.json ] && [ -n "$tidy_sources" ]; then
  echo "clang-tidy: $(echo "$tidy_sources" | wc -l) sources"
  echo "$tidy_sources" | xargs -P "$JOBS" -n 1 clang-tidy -p build/host-debug --quiet >build/clang-tidy.log 2>&1
  tidy=$?
  grep -v '^[0-9]* warnings* generated[.]$' build/clang-tidy.log
else
  echo "clang-tidy: no compile database in build/host-debug (configure host-debug) or no source in src/"
  tidy=1
fi
record tidy $tidy

section "ARM64 Linux under qemu-aarch64"
build arm64-linux && run_ctest arm64-linux
rc=$?
if [ -f build/arm64-linux/lib/libquillmark-tessaron.so ]; then
  aarch64-linux-gnu-strip -o build/arm64-linux/libquillmark-tessaron.stripped.so build/arm64-linux/lib/libquillmark-tessaron.so
  echo "stripped ARM64 library: $(stat -c %s build/arm64-linux/libquillmark-tessaron.stripped.so) bytes"
fi
# The AAR packaging, run on the ARM64 Linux library (a test output, not for apps).
if [ -f build/arm64-linux/test-out/tessaron-TEST-ONLY-linux-arm64.aar ]; then
  unzip -l build/arm64-linux/test-out/tessaron-TEST-ONLY-linux-arm64.aar
fi
record arm64 $rc

section "AddressSanitizer + UndefinedBehaviorSanitizer"
build host-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest host-asan
record asan $?

section "ThreadSanitizer (the suites with threads)"
# TSan needs the classic address layout on kernels with large mmap
# randomisation, its build too (that lists each program's tests).
build host-tsan setarch "$(uname -m)" -R && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --preset host-tsan --output-on-failure --no-tests=error -j "$CTEST_JOBS"
record tsan $?

section "valgrind over the JVM-free device suites"
# ctest's memory check mode with the preset's valgrind and options; the
# preset leaves out what valgrind cannot run (see CMakePresets.json). Its
# dashboard mode finds the build only through --test-dir.
vg_logs=build/host-debug/Testing/Temporary
rm -f "$vg_logs"/MemoryChecker.*.log
run_ctest valgrind --test-dir build/host-debug -T memcheck
vg=$?
for f in "$vg_logs"/MemoryChecker.*.log; do
  if [ -s "$f" ]; then echo "---- $f"; cat "$f"; fi
done
record valgrind $vg

section "benchmarks (built optimised, each run briefly so that none rots)"
# Every bench/bench_*.cpp is a program and a ctest entry labelled bench (one
# at a time, so that they do not time each other).
if cmake --preset host-release >/dev/null && cmake --build --preset bench -j "$JOBS" >build/host-release.log 2>&1; then
  ctest --preset bench --output-on-failure --no-tests=error
  bm=$?
else
  tail -60 build/host-release.log
  bm=1
fi
record bench $bm

section "fuzzers (${FUZZ_SECONDS} s per target$([ "$fuzz_beside" = 1 ] && echo ", run beside the sections above"))"
fz=1
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid"
  fz=$?
elif [ $fuzz_built = 1 ]; then
  fuzz_run
  fz=$?
fi
cat build/fuzz.out
fuzz_waited=$(($(date +%s) - section_start))
record fuzz $fz $((fuzz_build_secs + $(cat build/fuzz.secs 2>/dev/null || echo 0)))

printf '\n######## times (fuzz: its build and its run; waited %s s for it at the end)\n%s' \
  "$fuzz_waited" "$times"
echo "  total      $(($(date +%s) - all_start)) s"
if [ $failed -ne 0 ]; then echo "failed sections:$failures"; fi
echo "sections: $passed passed, $failed failed"
[ $failed -eq 0 ]
