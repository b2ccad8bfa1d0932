#!/bin/sh
# Feeds check.sh AARs that each break one of its rules, made from a good AAR,
# and requires the good one to pass and every broken one to be refused with
# the reason that fits.
#   faults.sh AAR RULES NATIVES FRAMEWORK_RES MIN_SDK LIBRARY OTHER_ARM64_SO CONTRACT_JAVA PLATFORM_SOURCES
# Tools from the environment (UNZIP_BIN, ZIP_BIN, JAVAC, JAR, plus those of check.sh) or PATH.
set -u
# unzip and zip take default options from these
unset UNZIP UNZIPOPT ZIP ZIPOPT
aar=$1 rules=$2 natives=$3 framework=$4 min_sdk=$5 library=$6 other_so=$7 contract=$8
platform_sources=$9
UNZIP_BIN=${UNZIP_BIN:-unzip} ZIP_BIN=${ZIP_BIN:-zip} JAVAC=${JAVAC:-javac} JAR=${JAR:-jar}
here=$(dirname "$0")
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() { "$here/check.sh" "$1" "$rules" "$natives" "$framework" "$min_sdk" "$library"; }

if ! check "$aar" >"$work/good.log" 2>&1; then
  echo "FAIL: the good AAR is refused"; cat "$work/good.log"; exit 1
fi

# classes.jar from a changed DeviceNative source: jar_from SED_SCRIPT RELEASE OUT [-implicit:class]
jar_from() {
  rm -rf "$work/src" "$work/classes"; mkdir -p "$work/src" "$work/classes"
  sed "$1" "$contract" >"$work/src/DeviceNative.java"
  "$JAVAC" --release "$2" -Xlint:-options ${4:--implicit:none} -sourcepath "$platform_sources" \
    -d "$work/classes" "$work/src/DeviceNative.java" || return 1
  rm -f "$3"; "$JAR" --create --file "$3" -C "$work/classes" .
}

# variant NAME EXPECTED_FAIL_TEXT EDIT...: the good AAR unpacked, EDIT run in
# its tree (with $t the tree), packed again, then it must be refused.
variant() {
  name=$1 reason=$2; shift 2
  t=$work/tree; rm -rf "$t" "$work/broken.aar"; mkdir -p "$t"
  $UNZIP_BIN -q "$aar" -d "$t"
  if ! (cd "$t" && eval "$*"); then echo "FAIL: could not make variant: $name"; fail=1; return; fi
  (cd "$t" && $ZIP_BIN -q -X -D -r "$work/broken.aar" .)
  if check "$work/broken.aar" >"$work/out.log" 2>&1; then
    echo "FAIL: accepted: $name"; fail=1
  elif ! grep -q "FAIL: $reason" "$work/out.log"; then
    echo "FAIL: $name refused for another reason than \"$reason\":"; cat "$work/out.log"; fail=1
  else
    echo "refused: $name ($(grep -m1 "FAIL: $reason" "$work/out.log"))"
  fi
}

variant "no R.txt" "AAR entries differ" 'rm R.txt'
variant "a second ABI" "AAR entries differ" 'mkdir -p jni/x86_64 && cp "$library" jni/x86_64/'
variant "a resource in R.txt" "R.txt is not empty" 'echo "int string app_name 0x7f010000" > R.txt'
variant "a keep rule dropped" "proguard.txt is not" "sed -i '/native <methods>/d' proguard.txt"
# e_machine (ELF header offset 18, little-endian) set to 62, x86-64
variant "a library for another machine" "jni/arm64-v8a library is not for AArch64" \
  'printf "\\076\\000" | dd of=jni/arm64-v8a/libquillmark-tessaron.so bs=1 seek=18 conv=notrunc 2>/dev/null'
variant "another ARM64 library" "jni/arm64-v8a library is not" \
  'cp "$other_so" jni/arm64-v8a/libquillmark-tessaron.so'
variant "a native missing" "native methods of DeviceNative differ" \
  "jar_from '/nativeSerialPortRead(/d' 8 \"\$t/classes.jar\""
variant "a native with another signature" "native methods of DeviceNative differ" \
  "jar_from 's/int nativeSerialPortWrite(/long nativeSerialPortWrite(/' 8 \"\$t/classes.jar\""
variant "a native misspelt" "native methods of DeviceNative differ" \
  "jar_from 's/nativeSamDebubOn/nativeSamDebugOn/' 8 \"\$t/classes.jar\""
variant "a native too many" "native methods of DeviceNative differ" \
  "jar_from 's/^}\$/    public static native int nativeExtra();\\n}/' 8 \"\$t/classes.jar\""
variant "class files for Java 11" "DeviceNative is not compiled for Java 8" \
  "jar_from 's/x/x/' 11 \"\$t/classes.jar\""
variant "the platform stand-ins in classes.jar" "classes.jar holds more or other than DeviceNative" \
  "jar_from 's/x/x/' 8 \"\$t/classes.jar\" -implicit:class"
variant "a manifest aapt2 refuses" "aapt2 refuses the manifest" \
  "sed -i 's/minSdkVersion/minSdkVersoin/' AndroidManifest.xml"
variant "another minSdkVersion" "manifest minSdkVersion is not $min_sdk" \
  "sed -i 's/minSdkVersion=\"[0-9]*\"/minSdkVersion=\"$((min_sdk + 5))\"/' AndroidManifest.xml"
variant "another package" "manifest package is not" \
  "sed -i 's/package=\"[^\"]*\"/package=\"com.example.other\"/' AndroidManifest.xml"

[ $fail -eq 0 ] && echo "every broken AAR was refused"
exit $fail
