#!/usr/bin/env bash
# Runs a command with a private pcscd (vsmartcard-vpcd's readers) in namespaces of its own, started before and
# stopped after the command (scripts/pcsc-env.sh). Exits 77 (skipped) where no private PC/SC can be had.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/pcsc-env.sh"
status=0
pcsc_private "$@" || status=$?
exit $status
