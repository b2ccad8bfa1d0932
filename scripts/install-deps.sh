#!/bin/sh
# Installs what building and testing need on a Debian 12 machine (as root,
# or through sudo when it is there).
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# Android's asset code (libandroidfw with libutils, libbase, libziparchive)
# backs the host asset manager; aapt builds APKs for its tests and aapt2 with
# the framework resources checks the AAR's manifest; zip packs the AAR; JUnit 4
# runs the README's example for app teams inside tessaron-terminal.
PACKAGES="build-essential cmake git ca-certificates binutils
  googletest libgtest-dev libbenchmark-dev
  openjdk-17-jdk-headless junit4
  android-liblog-dev android-platform-frameworks-native-headers android-libnativehelper-dev
  android-libandroidfw-dev android-libandroidfw android-libutils-dev android-libbase-dev
  android-libziparchive aapt android-framework-res zip unzip
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user
  android-liblog:arm64 libc6:arm64 libstdc++6:arm64
  clang clang-14 libfuzzer-14-dev libclang-rt-14-dev llvm clang-tidy
  valgrind zlib1g-dev python3 util-linux"
# Nothing to do (and no package index to fetch) when all of them are there.
missing=""
for p in $PACKAGES; do
  case $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
if [ -z "$missing" ] && dpkg --print-foreign-architectures | grep -qx arm64; then
  exit 0
fi
# ARM64 runtime libraries (libc, libstdc++, Android's liblog) for the tests under qemu
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
