#!/bin/sh
# Checks a built libquillmark-tessaron.so: it exports exactly the documented
# symbols, has only the dependencies its platform allows, and is linked for
# current Android releases: 16 KB LOAD alignment, full RELRO, BIND_NOW, no
# executable stack and no text relocations.
#
#   elf_check.sh [--android] LIBRARY EXPORTS
#
# Linux builds (host, ARM64 Linux) may depend on glibc's libraries and
# loader and on the host stand-ins of the Android libraries. --android is for
# the Android build: its dependencies are the platform's exact sonames, with
# libc, liblog, libandroid and libjnigraphics required (the library calls
# into each; a missing one means a stand-in or a static copy went in) and
# libm and libdl allowed (the linker drops them with --as-needed when nothing
# is used), no glibc loader, and no GNU symbol versions (GLIBC_*, GLIBCXX_*,
# CXXABI_*, GCC_*), which bionic never provides.
set -u
mode=linux
if [ "${1:-}" = "--android" ]; then mode=android; shift; fi
lib=$1
expected=$2
READELF=${READELF:-readelf}
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[ -f "$lib" ] || { echo "FAIL: no library at $lib"; exit 1; }

exports=$($READELF --dyn-syms -W "$lib" | awk '$5=="GLOBAL" || $5=="WEAK" { if ($7 != "UND") print $8 }' | sed 's/@.*//' | sort -u)
want=$(sort -u "$expected")
if [ "$exports" != "$want" ]; then
  bad "exported symbols differ from $expected"
  echo "--- expected"; echo "$want"; echo "--- exported"; echo "$exports"
fi

needed=$($READELF -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$mode" = android ]; then
  for n in $needed; do
    case "$n" in
      libc.so|libm.so|libdl.so|liblog.so|libandroid.so|libjnigraphics.so) ;;
      ld-linux*) bad "dependency on the glibc dynamic loader $n" ;;
      *) bad "dependency $n is not an Android platform library" ;;
    esac
  done
  for r in libc.so liblog.so libandroid.so libjnigraphics.so; do
    printf '%s\n' "$needed" | grep -qxF "$r" || bad "no dependency on $r"
  done
  # "version name file" for every version the library needs from another.
  verneed=$($READELF -V -W "$lib" | awk '
    /^Version needs section/ { on = 1; next }
    on && NF == 0 { on = 0 }
    on { for (i = 1; i < NF; i++) { if ($i == "File:") file = $(i + 1); if ($i == "Name:") print $(i + 1), file } }')
  gnu=$(printf '%s\n' "$verneed" | awk '$1 ~ /^(GLIBC|GLIBCXX|CXXABI|GCC)_/')
  if [ -n "$gnu" ]; then
    printf '%s\n' "$gnu" | while read -r v f; do echo "FAIL: GNU symbol version $v needed from $f"; done
    fail=1
  fi
else
  for n in $needed; do
    case "$n" in
      libc.so*|libm.so*|libdl.so*|liblog.so*|libandroid.so*|libjnigraphics.so*) ;;
      # glibc on ARM64 keeps the stack protector guard in its dynamic loader
      ld-linux-*.so*) ;;
      # sanitizer runtimes in sanitizer builds only
      libasan.so*|libubsan.so*|libtsan.so*|libclang_rt.*) [ -n "${TESSARON_SANITIZED:-}" ] || bad "dependency $n" ;;
      *) bad "dependency $n" ;;
    esac
  done
fi

$READELF -l -W "$lib" | awk '$1=="LOAD" { print $NF }' | while read -r align; do
  if [ $((align)) -lt 16384 ]; then echo "FAIL: LOAD segment aligned to $align"; exit 1; fi
done || fail=1

$READELF -l -W "$lib" | grep -q 'GNU_RELRO' || bad "no RELRO segment"
$READELF -d -W "$lib" | grep -q 'BIND_NOW\|FLAGS.*NOW' || bad "no BIND_NOW"
stack=$($READELF -l -W "$lib" | awk '$1=="GNU_STACK" { print $(NF-1) }')
case "$stack" in
  *E*) bad "executable stack ($stack)" ;;
  "") bad "no GNU_STACK header" ;;
esac
$READELF -d -W "$lib" | grep -q 'TEXTREL' && bad "text relocations"

if [ $fail -eq 0 ]; then echo "elf check passed ($mode): $lib"; fi
exit $fail
