#!/usr/bin/env bash
# The PIN-pad prompts under Wine through the test winscard.dll, whose reader has a PIN pad, and the Linux
# simulator listening on loopback.
# Usage: prompt_over_wine_winscard.sh TEST.exe WINSCARD.dll SCENARIO   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
program="$1"; winscard="$2"; scenario="$3"
cardsim="${TESSEL_CARDSIM:-}"
if [[ -z "$cardsim" || ! -x "$cardsim" ]]; then
  echo "TESSEL_CARDSIM does not name the Linux tessel-cardsim: skipped"
  exit 77
fi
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
unset TESSEL_WINSCARD_PINPAD
wine "$work/prompt-test.exe"
