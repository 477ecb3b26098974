#!/usr/bin/env bash
# Checks our ML-KEM against @noble/post-quantum with fresh random vectors, both directions:
# noble's keys and encapsulations are reproduced and decapsulated by us, and our encapsulations are
# decapsulated by noble. Skips (77) when node or the package is not available.
# Usage: mlkem-noble-live.sh TOOL_DIR WORK_DIR TEST_BINARY
set -euo pipefail
tool_dir="$1" work_dir="$2" test_binary="$3"

command -v node >/dev/null 2>&1 || { echo "node not found: skipped"; exit 77; }
mkdir -p "$work_dir"
cp "$tool_dir/mlkem-vectors.mjs" "$tool_dir/package.json" "$work_dir/"
if [ -d "$tool_dir/node_modules/@noble/post-quantum" ]; then
  rm -rf "$work_dir/node_modules"
  cp -r "$tool_dir/node_modules" "$work_dir/"
elif [ ! -d "$work_dir/node_modules/@noble/post-quantum" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm not found: skipped"; exit 77; }
  (cd "$work_dir" && timeout 120 npm install --no-audit --no-fund >npm.log 2>&1) ||
    { echo "@noble/post-quantum could not be installed: skipped"; exit 77; }
fi

node "$work_dir/mlkem-vectors.mjs" generate 4 >"$work_dir/noble.txt"
MLKEM_VECTORS="$work_dir/noble.txt" MLKEM_OURS_OUT="$work_dir/ours.txt" \
  "$test_binary" --gtest_filter='MlKem.AgreesWithNobleOnEveryVector'
node "$work_dir/mlkem-vectors.mjs" check "$work_dir/ours.txt"
