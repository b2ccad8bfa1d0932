#!/bin/sh
# Checks a built libquillmark-tessaron.so: it exports exactly the documented
# symbols, depends on nothing beyond the C library, liblog and the Android
# platform libraries (or their host stand-ins), and is linked for current
# Android releases: 16 KB LOAD alignment, full RELRO, BIND_NOW, no
# executable stack and no text relocations.
set -u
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

if [ $fail -eq 0 ]; then echo "elf check passed: $lib"; fi
exit $fail
