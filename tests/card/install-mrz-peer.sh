#!/usr/bin/env bash
# Installs the npm "mrz" package (an independent MRZ parser) into a folder outside the repository, for the
# MRZ comparison test: install-mrz-peer.sh DIR. The test skips when node or the folder is missing.
set -euo pipefail
dir="${1:?usage: install-mrz-peer.sh DIR}"
command -v npm >/dev/null || { echo "npm not found; the MRZ comparison will be skipped" >&2; exit 0; }
mkdir -p "$dir"
npm install --prefix "$dir" --no-audit --no-fund mrz@5.0.2 >/dev/null 2>&1 || echo "mrz could not be installed; the MRZ comparison will be skipped" >&2
