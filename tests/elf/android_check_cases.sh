#!/bin/sh
# The Android rules of elf_check.sh, shown on libraries that break them.
#
#   android_check_cases.sh CHECK EXPORTS GLIBC_LIBRARY CC READELF...
#
# Small libraries are linked with CC (-nostdlib, against stub libraries that
# carry the names under test) so that each breaks exactly one rule; the check
# must reject each with exactly the expected FAIL lines. The ARM64 glibc build
# must be rejected for every rule it breaks. Two well-formed libraries must
# pass. The whole table runs with each READELF given (GNU's, and the NDK's
# llvm-readelf, whose output the Android build's own check reads).
set -u
check=$1 exports=$2 glibc_lib=$3 cc=$4
shift 4
[ $# -gt 0 ] || { echo "no readelf given"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

die() { echo "setup failed: $*"; exit 1; }

# ---- stubs: near-empty libraries that carry the sonames under test
printf 'void gnu_versioned(void) {}\n' >"$work/stub.c"
mkdir -p "$work/stubs" "$work/glibc" "$work/glibcxx"
for s in libc.so libm.so libdl.so liblog.so libandroid.so libjnigraphics.so libc.so.6 liblog.so.0 \
         libstdc++.so ld-linux-aarch64.so.1; do
  $cc -shared -nostdlib -fPIC -o "$work/stubs/$s" "$work/stub.c" -Wl,-soname,"$s" || die "stub $s"
done
# libc.so whose symbol carries a GNU version, one per directory
for v in GLIBC_2.17 GLIBCXX_3.4; do
  dir="$work/$(echo "$v" | sed 's/_.*//' | tr A-Z a-z)"
  printf '%s { global: gnu_versioned; local: *; };\n' "$v" >"$dir/libc.map"
  $cc -shared -nostdlib -fPIC -o "$dir/libc.so" "$work/stub.c" -Wl,-soname,libc.so \
    -Wl,--version-script="$dir/libc.map" || die "libc.so with $v"
done

# ---- the small library: exactly the documented exports, one call into "libc"
{
  echo "extern void gnu_versioned(void);"
  while read -r name; do
    case "$name" in
      "") ;;
      mcr_lock) echo "int mcr_lock[16];" ;;
      *) echo "void $name(void) { gnu_versioned(); }" ;;
    esac
  done <"$exports"
} >"$work/small.c"
{ printf '{ global:'; sed 's/$/;/' "$exports" | tr '\n' ' '; printf ' local: *; };\n'; } >"$work/small.map"
good_flags="-Wl,-z,max-page-size=16384 -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack"
platform="-lc -lm -ldl -llog -landroid -ljnigraphics"

small() {  # name link-arguments...
  out="$work/$1.so"
  shift
  $cc -shared -nostdlib -fPIC -O1 -fno-stack-protector -ffreestanding -o "$out" "$work/small.c" \
    -Wl,--version-script="$work/small.map" -Wl,--no-as-needed "$@" || die "library $out"
}

small pass-all $good_flags -L"$work/stubs" $platform
small pass-required $good_flags -L"$work/stubs" -lc -llog -landroid -ljnigraphics
small foreign-soname $good_flags -L"$work/stubs" $platform -l:libstdc++.so
small debian-liblog $good_flags -L"$work/stubs" -lc -lm -ldl -l:liblog.so.0 -landroid -ljnigraphics
small glibc-soname $good_flags -L"$work/stubs" -l:libc.so.6 -lm -ldl -llog -landroid -ljnigraphics
small glibc-loader $good_flags -L"$work/stubs" $platform -l:ld-linux-aarch64.so.1
small no-libandroid $good_flags -L"$work/stubs" -lc -lm -ldl -llog -ljnigraphics
small glibc-version $good_flags -L"$work/glibc" -L"$work/stubs" $platform
small glibcxx-version $good_flags -L"$work/glibcxx" -L"$work/stubs" $platform
small align-4k -Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096 -Wl,-z,relro -Wl,-z,now \
  -Wl,-z,noexecstack -L"$work/stubs" $platform

# ---- the table: library | FAIL lines expected, separated by ";" ("-": passes)
# Crafted libraries must give exactly these lines; the glibc build at least these.
cat >"$work/cases" <<EOF
pass-all|-
pass-required|-
foreign-soname|dependency libstdc++.so is not an Android platform library
debian-liblog|dependency liblog.so.0 is not an Android platform library;no dependency on liblog.so
glibc-soname|dependency libc.so.6 is not an Android platform library;no dependency on libc.so
glibc-loader|dependency on the glibc dynamic loader ld-linux-aarch64.so.1
no-libandroid|no dependency on libandroid.so
glibc-version|GNU symbol version GLIBC_2.17 needed from libc.so
glibcxx-version|GNU symbol version GLIBCXX_3.4 needed from libc.so
align-4k|LOAD segment aligned to 0x1000
glibc-build|dependency libc.so.6 is not an Android platform library;dependency liblog.so.0 is not an Android platform library;dependency on the glibc dynamic loader ld-linux-aarch64.so.1;no dependency on libc.so;no dependency on liblog.so;GNU symbol version GLIBC_2.17 needed from libc.so.6
EOF

for readelf in "$@"; do
  echo "== $readelf"
  while IFS='|' read -r name want; do
    lib="$work/$name.so"
    [ "$name" = glibc-build ] && lib=$glibc_lib
    out=$(READELF=$readelf "$check" --android "$lib" "$exports" 2>&1)
    rc=$?
    got=$(printf '%s\n' "$out" | sed -n 's/^FAIL: //p' | sort)
    expect=$(if [ "$want" != - ]; then printf '%s\n' "$want" | tr ';' '\n' | sort; fi)
    ok=1
    if [ "$want" = - ]; then
      [ $rc -eq 0 ] && [ -z "$got" ] || ok=0
    elif [ $rc -eq 0 ]; then
      ok=0
    elif [ "$name" = glibc-build ]; then
      missing=$(printf '%s\n' "$expect" | while read -r line; do
                  printf '%s\n' "$got" | grep -qxF "$line" || echo "$line"; done)
      [ -z "$missing" ] || ok=0
    else
      [ "$got" = "$expect" ] || ok=0
    fi
    if [ $ok -eq 1 ]; then
      if [ "$want" = - ]; then echo "ok   $name: passes"; else echo "ok   $name: rejected"; fi
      printf '%s\n' "$got" | sed -n 's/^./       FAIL: &/p'
    else
      failures=$((failures + 1))
      echo "BAD  $name (exit $rc)"
      echo "  expected: $(printf '%s' "$expect" | tr '\n' ';')"
      echo "  output:"; printf '%s\n' "$out" | sed 's/^/    /'
    fi
  done <"$work/cases"
done
[ $failures -eq 0 ] || { echo "$failures case(s) wrong"; exit 1; }
echo "all cases as expected"
