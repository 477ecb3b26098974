#!/usr/bin/env bash
# Runs a command with a private pcscd (vsmartcard-vpcd's readers) that this script starts and stops.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/pcsc-env.sh"
pcsc_start
trap pcsc_stop EXIT
"$@"
