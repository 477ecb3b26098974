#!/usr/bin/env bash
# The minidriver DLL's PIN-pad prompts under Wine on a virtual display: the test program loads the DLL as the
# smart-card providers do, beside the test winscard.dll whose reader has a PIN pad, with the simulated Varesk card
# of the Linux simulator behind it on loopback; run-on-display.sh keeps a screenshot of each dialog in SHOTS.
# Usage: pinpad_product_over_wine.sh TEST.exe WINSCARD.dll MINIDRIVER.dll MAKE_VARESK SHOTS BITS
#   (TESSEL_CARDSIM: the simulator; skipped with 77 without it)
set -euo pipefail
program="$1"; winscard="$2"; library="$3"; make_varesk="$4"; shots="$5"; bits="$6"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../wine-simulator.sh"
wine_require_cardsim

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-pinpad-product.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# The test winscard.dll goes beside a copy of the program only, so that nothing else loads it.
cp "$program" "$work/pinpad-product-test.exe"
cp "$winscard" "$work/winscard.dll"
cp "$library" "$work/minidriver.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
bash "$make_varesk" "$work/card" >/dev/null
wine_start_simulator "$work/card/scenario.json" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"
export TESSEL_MINIDRIVER='Z:'"${work//\//\\}"'\minidriver.dll'
export TESSEL_SHOT_SUFFIX="x$bits"
names=""
for name in product-verify product-wrong-pin product-cancel-notice product-change product-change-wrong-pin; do
  names+="$name-x$bits "
done
export TESSEL_REQUIRED_SHOTS="$names"
unset TESSEL_WINSCARD_PINPAD TESSEL_WINSCARD_PINPAD_RELEASE PKCS11_LANG
bash "$here/run-on-display.sh" "$work/pinpad-product-test.exe" "$shots"
