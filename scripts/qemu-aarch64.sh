#!/bin/sh
# Runs an ARM64 program under qemu-aarch64 (the emulator of the arm64-linux
# build). Under qemu-user a program cannot enter a user namespace of its own:
# qemu's threads make the kernel refuse it. So a user without root gets one
# here, before qemu starts, and the device tests' sandbox (a private mount
# namespace) then needs no privilege of its own, as on the host.
if [ "$(id -u)" -ne 0 ] && unshare --user --map-root-user true 2>/dev/null; then
  exec unshare --user --map-root-user qemu-aarch64 "$@"
fi
exec qemu-aarch64 "$@"
