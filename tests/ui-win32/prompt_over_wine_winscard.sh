#!/usr/bin/env bash
# The PIN-pad prompts under Wine through the test winscard.dll, whose reader has a PIN pad, and the Linux
# simulator listening on loopback.
# Usage: prompt_over_wine_winscard.sh TEST.exe WINSCARD.dll SCENARIO   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
program="$1"; winscard="$2"; scenario="$3"
source "$(dirname "$0")/../wine-simulator.sh"
wine_require_cardsim
# The test winscard.dll goes beside a copy of the program only, so nothing else loads it.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-pinpad.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
cp "$program" "$work/prompt-test.exe"
cp "$winscard" "$work/winscard.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine_start_simulator "$scenario" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"
unset TESSEL_WINSCARD_PINPAD
wine "$work/prompt-test.exe"
