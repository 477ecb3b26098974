#!/usr/bin/env bash
# Runs the Windows PACE test program under Wine against the Linux simulator listening on loopback, through the
# test winscard.dll. Usage: pace_over_wine.sh TEST.exe WINSCARD.dll SCENARIO   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
program="$1"; winscard="$2"; scenario="$3"
source "$(dirname "$0")/../wine-simulator.sh"
wine_require_cardsim
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-pace.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# The test winscard.dll beside a copy of the program only, so that nothing else loads it.
cp "$program" "$work/pace-test.exe"
cp "$winscard" "$work/winscard.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine_start_simulator "$scenario" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"
wine "$work/pace-test.exe" | tr -d '\r'
