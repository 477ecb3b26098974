#!/usr/bin/env bash
# Checks that our C++ sources follow .clang-format. Usage: scripts/format-check.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[[ "${1:-}" == "--fix" ]] && mode=(-i)
git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.hpp' | grep -v '^tests/data/' | xargs -r clang-format "${mode[@]}"
