#!/usr/bin/env bash
# Runs the cache benchmark against the simulated card with a private pcscd.
# Usage: tests/cache/run-cache-bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?build directory}"
export TESSEL_CARDSIM="$build/tools/cardsim/tessel-cardsim"
export TESSEL_SCENARIOS="$root/tools/cardsim/scenarios"
exec "$root/tests/pcsc/run-with-pcscd.sh" "$build/tests/cache/cache_bench" "${2:-2000}"
