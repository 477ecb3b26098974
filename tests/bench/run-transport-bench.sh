#!/usr/bin/env bash
# Runs the transport benchmark against the simulated card with a private pcscd.
# Usage: tests/bench/run-transport-bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?build directory}"
export TESSEL_CARDSIM="$build/tools/cardsim/tessel-cardsim"
export TESSEL_SCENARIOS="$root/tools/cardsim/scenarios"
exec "$root/tests/pcsc/run-with-pcscd.sh" "$build/tests/bench/transport_bench" "${2:-2000}"
