#!/bin/sh
# Runs the whole test suite: host build (unit, device, JVM suites, the serial
# JVM suites on Android's FileDescriptor field, the sources compiled against
# Android's jni.h, and the ELF check), the ARM64 build under qemu (with the ELF
# check's Android rules on libraries that break them, and the AAR packaging and
# its check), the JVM-free suites under AddressSanitizer+UndefinedBehaviorSanitizer
# and under ThreadSanitizer,
# valgrind over the JVM-free device suites, and every fuzzer for a bounded
# time. Installs what is missing first. Exit status 0 only if all passed.
set -u
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
. scripts/env.sh
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
passed=0
failed=0
failures=""

section() { printf '\n######## %s\n' "$1"; }
record() {  # name status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures="$failures $1"; fi
}
build() {  # preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$JOBS" >"build/$1.log" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then tail -60 "build/$1.log"; fi
  return $rc
}
run_ctest() {  # preset [ctest args...]
  p=$1; shift
  (cd "build/$p" && ctest --output-on-failure -j "${CTEST_JOBS:-4}" "$@")
}

mkdir -p build

section "host: unit, device and JVM suites"
build host-debug && run_ctest host-debug
record host $?

section "benchmarks (built, not run: they print figures, they pass nothing)"
cmake --preset host-release >/dev/null && cmake --build --preset host-release -j "$JOBS" \
  --target bench_bitmap bench_fingerprint bench_mcr bench_printer bench_sam >build/host-release.log 2>&1
rc=$?
[ $rc -ne 0 ] && tail -60 build/host-release.log
record bench $rc

section "ARM64 Linux under qemu-aarch64"
build arm64-linux && run_ctest arm64-linux
record arm64 $?
if [ -f build/arm64-linux/lib/libquillmark-tessaron.so ]; then
  aarch64-linux-gnu-strip -o build/arm64-linux/libquillmark-tessaron.stripped.so build/arm64-linux/lib/libquillmark-tessaron.so
  echo "stripped ARM64 library: $(stat -c %s build/arm64-linux/libquillmark-tessaron.stripped.so) bytes"
fi
# The AAR packaging, run on the ARM64 Linux library (a test output, not for apps).
if [ -f build/arm64-linux/test-out/tessaron-TEST-ONLY-linux-arm64.aar ]; then
  unzip -l build/arm64-linux/test-out/tessaron-TEST-ONLY-linux-arm64.aar
fi

section "AddressSanitizer + UndefinedBehaviorSanitizer"
build host-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest host-asan
record asan $?

section "ThreadSanitizer"
# TSan needs the classic address layout on kernels with large mmap randomisation.
build host-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R sh -c 'cd build/host-tsan && ctest --output-on-failure -j 4 -LE jvm'
record tsan $?

section "valgrind over the JVM-free device suites"
# The many-thread stress tests are left to ThreadSanitizer: valgrind runs one
# thread at a time and makes them crawl.
vg=0
for t in build/host-debug/bin/device_*; do
  [ -x "$t" ] || continue
  echo "valgrind $t"
  timeout 900 valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite "$t" --gtest_brief=1 --gtest_filter='-*SeveralThreads*' || vg=1
done
record valgrind $vg

section "fuzzers (${FUZZ_SECONDS} s each)"
fz=0
if build fuzz; then
  for f in build/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    work=$(mktemp -d)
    for seeds in tests/*/corpus/"$name"; do
      [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    done
    echo "fuzz $name"
    "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$name-" "$work" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done' || true
    "$f" -runs=0 "$work" >/dev/null 2>&1 || fz=1
    # a crash leaves an artifact behind
    ls build/fuzz/"$name"-* >/dev/null 2>&1 && { echo "fuzz finding for $name"; fz=1; }
    rm -rf "$work"
  done
else
  fz=1
fi
record fuzz $fz

printf '\n'
if [ $failed -ne 0 ]; then echo "failed sections:$failures"; fi
echo "sections: $passed passed, $failed failed"
[ $failed -eq 0 ]
