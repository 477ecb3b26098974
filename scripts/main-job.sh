#!/usr/bin/env bash
# The main job: installs, builds, starts pcscd with the simulated card where it exists, and runs
# the host program against it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install.sh
bash scripts/build.sh linux
source scripts/pcsc-env.sh
pcsc_start
trap pcsc_stop EXIT
cardsim_start build/linux
trap 'cardsim_stop; pcsc_stop' EXIT
echo "== readers and the simulated card's ATR"
opensc-tool -l
opensc-tool -r 0 -a

host=build/linux/tools/host/tessel-host
if [[ -x "$host" ]]; then
  "$host" main-job
else
  echo "the host program is not built yet"
  exit 1
fi
