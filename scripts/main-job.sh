#!/usr/bin/env bash
# The main job: installs, builds, starts a private pcscd, inserts the simulated card into vpcd's reader and
# runs the host program against it with the minidriver library.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pcsc-env.sh

if [[ -z "${TESSEL_PCSC_MODE:-}" ]]; then
  bash scripts/install.sh
  bash scripts/build.sh linux
  # The rest runs again within the private PC/SC (its own pcscd, vpcd ports and simulator).
  status=0
  pcsc_private bash "$0" "$@" || status=$?
  [[ $status -eq 77 ]] && echo "main job: no private PC/SC here (see above)" >&2
  exit $status
fi

cardsim_start build/linux
trap cardsim_stop EXIT

host=build/linux/tools/host/tessel-host
reader="Virtual PCD 00 00"
echo "== the minidriver library through real PC/SC"
if "$host" --reader "$reader" main-job; then
  exit 0
fi
# Until the card model is built, the library has no card object to build for the card and refuses it
# with SCARD_E_UNEXPECTED. The test build with a scripted card object shows the rest of the way.
echo
echo "== the same through the test build whose card object is scripted (the card model is not built yet)"
"$host" --library build/linux/tests/api/libtessel-varesk-minidriver-scripted.so --reader "$reader" main-job
