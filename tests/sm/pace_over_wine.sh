#!/usr/bin/env bash
# Runs the Windows PACE test program under Wine against the Linux simulator listening on loopback, through the
# test winscard.dll. Usage: pace_over_wine.sh TEST.exe WINSCARD.dll SCENARIO   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
program="$1"; winscard="$2"; scenario="$3"
cardsim="${TESSEL_CARDSIM:-}"
if [[ -z "$cardsim" || ! -x "$cardsim" ]]; then
  echo "TESSEL_CARDSIM does not name the Linux tessel-cardsim: skipped"
  exit 77
fi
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
"$cardsim" --scenario "$scenario" --listen --port 0 >"$work/sim.log" 2>&1 &
sim=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.log")"
  [[ -n "$port" ]] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "the simulator did not listen:"; cat "$work/sim.log"; exit 1; }
export TESSEL_WINSCARD_PORT="$port"
wine "$work/pace-test.exe" | tr -d '\r'
