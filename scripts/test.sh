#!/usr/bin/env bash
# Installs, builds and runs every test: the Linux build (all labels), the sanitizer build (unit
# and fuzz tests), coverage-guided fuzzing, and the Windows cross-build under Wine where its
# script exists.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
bash scripts/install.sh --windows

jobs="${TESSEL_JOBS:-$(nproc)}"
status=0

echo "== Format (clang-format)"
bash scripts/format-check.sh || status=1

echo "== Linux build"
bash scripts/build.sh linux
echo "== Linux tests"
ctest --test-dir build/linux --output-on-failure -j "$jobs" -LE fuzz || status=1

echo "== Sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
bash scripts/build.sh asan
echo "== Sanitizer tests"
# Label asan: the few PC/SC tests that are worth their time under the sanitizers.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L 'unit|fuzz|asan' || status=1

echo "== Coverage-guided fuzzing (clang, libFuzzer)"
bash scripts/fuzz.sh || status=1

# This flavour is built with the Makefiles generator (scripts/build.sh); an ASN.1 library with imported modules
# comes along, so that its generation step is built by both generators.
echo "== ThreadSanitizer build of the threaded tests (Makefiles generator)"
bash scripts/build.sh tsan --target api_tests api_pinpad_tests prompt_tests sc_asn1_iso7816_15 platform_session_events_test \
  cache_session_bus_test iso7816_tests cache_manager_test ui_first_lookup_tests >/dev/null
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -L tsan || status=1

if [[ -x scripts/windows/test.sh ]]; then
  echo "== Windows cross-build and tests under Wine"
  bash scripts/windows/test.sh || status=1
fi

echo "== done in $(( $(date +%s) - start )) s, status $status"
exit $status
