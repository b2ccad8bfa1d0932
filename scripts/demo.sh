#!/bin/sh
# Installs what is missing, builds the library for the host and for ARM64,
# and runs the demo against the simulated terminal.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$JOBS"
cmake --preset arm64-linux >/dev/null
cmake --build --preset arm64-linux -j "$JOBS" --target quillmark-tessaron
echo "ARM64 library: build/arm64-linux/lib/libquillmark-tessaron.so"
exec build/host-release/bin/tessaron-demo
