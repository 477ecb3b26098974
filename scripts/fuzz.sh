#!/usr/bin/env bash
# Coverage-guided fuzzing: builds the fuzz flavour (clang, libFuzzer, every library instrumented for
# coverage, AddressSanitizer and UndefinedBehaviorSanitizer), runs each fuzz target for its own
# time in parallel and prints each target's run time and executions. Inputs that add coverage stay
# in build/fuzz/fuzz-corpus/<target>, so a later run goes on from them.
# Usage: scripts/fuzz.sh [ctest arguments, e.g. -R NAME]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${TESSEL_JOBS:-$(nproc)}"
mkdir -p build
if ! bash scripts/build.sh fuzz --target tessel_fuzz >build/fuzz-build.log 2>&1; then
  echo "fuzz: the fuzz flavour did not build; the end of build/fuzz-build.log:" >&2
  grep -E 'error:|Error [0-9]' build/fuzz-build.log | head -n 40 >&2 || tail -n 40 build/fuzz-build.log >&2
  exit 1
fi

status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure "$@" >build/fuzz/fuzz.log 2>&1 || status=1
grep -av -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD)' build/fuzz/fuzz.log || true

# One line per target from libFuzzer's final statistics.
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; execs = "-"; rate = "-"; added = "-" }
  /^stat::number_of_executed_units:/ { execs = $2 }
  /^stat::average_exec_per_sec:/ { rate = $2 }
  /^stat::new_units_added:/ { added = $2 }
  /^Test time =/ { printf "%-36s %8s s %12s runs %8s/s %6s new\n", name, $4, execs, rate, added }
' build/fuzz/Testing/Temporary/LastTest.log | sort | tee build/fuzz/fuzz-summary.txt
exit $status
