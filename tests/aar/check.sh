#!/bin/sh
# Checks an AAR of the library: its entries, the consumer keep rules, the
# native library's architecture, that classes.jar holds DeviceNative alone,
# compiled for Java 8 and declaring exactly the registered natives with their
# signatures, and that aapt2 accepts the manifest with the expected package
# and minSdkVersion.
#   check.sh AAR RULES NATIVES FRAMEWORK_RES MIN_SDK [LIBRARY]
# NATIVES is the table of natives (src/jni/natives.txt): "subsystem name
# signature" rows and # comments. Tools come from the
# environment (UNZIP_BIN, JAVAP, AAPT2, READELF) or PATH.
set -u
# unzip and zip take default options from these
unset UNZIP UNZIPOPT ZIP ZIPOPT
aar=$1 rules=$2 natives=$3 framework=$4 min_sdk=$5 library=${6:-}
UNZIP_BIN=${UNZIP_BIN:-unzip} JAVAP=${JAVAP:-javap} AAPT2=${AAPT2:-aapt2} READELF=${READELF:-readelf}
package=com.quillmark.tessaron.sdk
class=com.quillmark.tessaron.sdk.DeviceNative
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[ -f "$aar" ] || { echo "FAIL: no AAR at $aar"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

want='AndroidManifest.xml
R.txt
classes.jar
jni/arm64-v8a/libquillmark-tessaron.so
proguard.txt'
entries=$($UNZIP_BIN -Z1 "$aar" 2>/dev/null | LC_ALL=C sort)
if [ "$entries" != "$want" ]; then
  bad "AAR entries differ"
  echo "--- expected"; echo "$want"; echo "--- found"; echo "$entries"
fi
$UNZIP_BIN -q -o "$aar" -d "$work/aar" 2>/dev/null

# R.txt: the library has no resources
if [ -f "$work/aar/R.txt" ] && [ -s "$work/aar/R.txt" ]; then bad "R.txt is not empty"; fi

# keep rules: the consumer rules, byte for byte
if ! cmp -s "$work/aar/proguard.txt" "$rules"; then bad "proguard.txt is not $rules"; fi

# the native library: a shared object for ARM64 (and the one built, when named)
so=$work/aar/jni/arm64-v8a/libquillmark-tessaron.so
if [ -f "$so" ]; then
  header=$($READELF -h "$so" 2>/dev/null)
  echo "$header" | grep -q 'Machine: *AArch64' || bad "jni/arm64-v8a library is not for AArch64"
  echo "$header" | grep -q 'Type: *DYN' || bad "jni/arm64-v8a library is not a shared object"
  if [ -n "$library" ] && ! cmp -s "$so" "$library"; then bad "jni/arm64-v8a library is not $library"; fi
fi

# classes.jar: DeviceNative only, Java 8 class files, the natives as registered
jar=$work/aar/classes.jar
if [ -f "$jar" ]; then
  classes=$($UNZIP_BIN -Z1 "$jar" 2>/dev/null | grep -v -e '^META-INF/' -e '/$' | LC_ALL=C sort)
  [ "$classes" = "com/quillmark/tessaron/sdk/DeviceNative.class" ] ||
    bad "classes.jar holds more or other than DeviceNative: $(echo $classes)"
  $JAVAP -v -cp "$jar" "$class" 2>/dev/null | grep -q '^ *major version: 52$' ||
    bad "DeviceNative is not compiled for Java 8 (class file version 52)"
  # "public static native int nativeX(...);" followed by "descriptor: (...)I"
  declared=$($JAVAP -s -p -cp "$jar" "$class" 2>/dev/null | awk '
    / native / { name = $0; sub(/\(.*/, "", name); n = split(name, w, " "); pending = w[n]; next }
    pending != "" && $1 == "descriptor:" { print pending, $2; pending = "" }' | LC_ALL=C sort)
  expected=$(awk '!/^[[:space:]]*(#|$)/ { print $2, $3 }' "$natives" | LC_ALL=C sort)
  if [ "$declared" != "$expected" ]; then
    bad "native methods of DeviceNative differ from $natives"
    echo "$expected" > "$work/expected"; echo "$declared" > "$work/declared"
    diff "$work/expected" "$work/declared"
  fi
fi

# the manifest: aapt2 links it against the platform's resources
manifest=$work/aar/AndroidManifest.xml
if [ -f "$manifest" ]; then
  if $AAPT2 link --manifest "$manifest" -I "$framework" -o "$work/manifest.apk" >"$work/aapt2.log" 2>&1; then
    badging=$($AAPT2 dump badging "$work/manifest.apk" 2>/dev/null)
    echo "$badging" | grep -q "^package: name='$package'" || bad "manifest package is not $package"
    echo "$badging" | grep -q "^sdkVersion:'$min_sdk'$" || bad "manifest minSdkVersion is not $min_sdk"
  else
    bad "aapt2 refuses the manifest: $(cat "$work/aapt2.log")"
  fi
fi

if [ $fail -eq 0 ]; then echo "AAR check passed: $aar"; fi
exit $fail
