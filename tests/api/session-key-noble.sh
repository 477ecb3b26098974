#!/usr/bin/env bash
# The session-key exchange of key encapsulation against @noble/post-quantum in both directions: noble
# encapsulates to the client context's key and decapsulates the server context's ciphertext, and each side's
# key must be openssl's KBKDF of noble's secret. Skips (77) when node or the package is not available.
# Usage: session-key-noble.sh TOOL_DIR WORK_DIR TEST_BINARY
set -euo pipefail
tool_dir="$1" work_dir="$2" test_binary="$3"

command -v node >/dev/null 2>&1 || { echo "node not found: skipped"; exit 77; }
mkdir -p "$work_dir"
cp "$tool_dir/mlkem-peer.mjs" "$tool_dir/package.json" "$work_dir/"
if [ -d "$tool_dir/node_modules/@noble/post-quantum" ]; then
  rm -rf "$work_dir/node_modules"
  cp -r "$tool_dir/node_modules" "$work_dir/"
elif [ ! -d "$work_dir/node_modules/@noble/post-quantum" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm not found: skipped"; exit 77; }
  (cd "$work_dir" && timeout 120 npm install --no-audit --no-fund >npm.log 2>&1) ||
    { echo "@noble/post-quantum could not be installed: skipped"; exit 77; }
fi

SESSION_KEY_NOBLE_PEER="$work_dir/mlkem-peer.mjs" "$test_binary" --gtest_filter='SessionKeyTest.MlKemAgainstNoble*'
