#!/usr/bin/env bash
# Cross-builds everything for Windows with mingw-w64: first the static dependencies (cached, see
# deps.sh), then the project for x64 into build/win64 and for x86 into build/win32.
#
# Usage: scripts/windows/build.sh [win64] [win32] [-- extra cmake arguments]     (default: both)
#   TESSEL_WIN64_BUILD / TESSEL_WIN32_BUILD: build folders (default build/win64, build/win32)
#   TESSEL_WINDOWS_DEPS: the dependency cache (default ${XDG_CACHE_HOME:-$HOME/.cache}/tessel/windows-deps)
#   TESSEL_JOBS: parallel jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/../.."

targets=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  case "$1" in
    win64 | win32) targets+=("$1") ;;
    *) echo "unknown target $1 (win64, win32)" >&2; exit 2 ;;
  esac
  shift
done
[[ "${1:-}" == "--" ]] && shift
[[ ${#targets[@]} -eq 0 ]] && targets=(win64 win32)

jobs="${TESSEL_JOBS:-$(nproc)}"
# One cache folder for the dependency script and the toolchain files.
cache_root="${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}"
export TESSEL_WINDOWS_DEPS="${TESSEL_WINDOWS_DEPS:-${cache_root:-$PWD/build/cache}/tessel/windows-deps}"

archs=()
for t in "${targets[@]}"; do
  case "$t" in win64) archs+=(x86_64) ;; win32) archs+=(i686) ;; esac
done
echo "-- dependencies (cached in $TESSEL_WINDOWS_DEPS)"
TESSEL_JOBS="$jobs" bash scripts/windows/deps.sh "${archs[@]}"

for t in "${targets[@]}"; do
  if [[ "$t" == win64 ]]; then
    folder="${TESSEL_WIN64_BUILD:-build/win64}" toolchain=toolchain-mingw64.cmake
  else
    folder="${TESSEL_WIN32_BUILD:-build/win32}" toolchain=toolchain-mingw32.cmake
  fi
  echo "-- build $t in $folder"
  cmake --no-warn-unused-cli -S . -B "$folder" -G Ninja -DTESSEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSEL_BUILD_BENCHMARKS=OFF -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain" "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
done
