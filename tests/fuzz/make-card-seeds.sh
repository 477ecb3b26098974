#!/usr/bin/env bash
# Writes the seeds of the fuzz targets that play a card (ias_answers_fuzz, api_acquisition_fuzz) from the
# simulated Varesk card, freshly personalised; the seeds are kept in the targets' corpus folders.
# Usage: tests/fuzz/make-card-seeds.sh [BUILD_DIR]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/linux}"
cmake --build "$build" --target fuzz_seed_maker >/dev/null
maker="$build/tests/fuzz/fuzz_seed_maker"
card="$(mktemp -d)"
trap 'rm -rf "$card"' EXIT
bash tools/cardsim/scenarios/varesk/make-varesk.sh "$card/varesk" >/dev/null
"$maker" ias "$card/varesk/scenario.json" tests/ias/corpus/ias_answers_fuzz
"$maker" acquisition "$card/varesk/scenario.json" tests/api/corpus/api_acquisition_fuzz
# The same card under an ATR outside the family's pattern: the IAS-ECC service instead of the Kalm one.
"$maker" acquisition "$card/varesk/scenario.json" tests/api/corpus/api_acquisition_fuzz --atr 3B8A8001546573736C20536D42313B
# The card that answers only under secure messaging, forced on with the CAN in the settings: PACE runs with the
# simulated card when the seed is made; replayed, the card's PACE answers no longer fit the library's fresh keys.
bash tools/cardsim/scenarios/varesk/make-varesk.sh "$card/pace" 123456 --pace-required >/dev/null
"$maker" acquisition "$card/pace/scenario.json" tests/api/corpus/api_acquisition_fuzz --pace
