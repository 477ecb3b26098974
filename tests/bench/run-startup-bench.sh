#!/usr/bin/env bash
# Runs the start-up benchmark on the build's minidriver library with no registry store and no
# configuration file (the defaults: logging off), with the loader's floor built from the library. The store's folder does not exist, so the event-source
# registration cannot create the store either and every run starts alike.
# Usage: tests/bench/run-startup-bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="${1:?build directory}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export TESSEL_REGISTRY_FILE="$dir/none/registry.reg" TESSEL_COMMON_APPDATA="$dir"
"$build/tests/bench/startup_bench" "$build/minidriver/dll/libtessel-varesk-minidriver64.so" "${2:-200}" \
  "$build/tests/bench/libtessel_loader_floor.so"
