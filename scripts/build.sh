#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>.
# Usage: scripts/build.sh [linux|asan|tsan|fuzz] [build arguments, e.g. --target NAME]
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-linux}"
shift || true
# TESSEL_JOBS limits the parallel compile jobs (several builds on one machine).
jobs="${TESSEL_JOBS:-$(nproc)}"

# The ThreadSanitizer flavour is built with CMake's default generator (Makefiles), the others with Ninja, so
# that both generators stay working.
generator=Ninja
case "$flavour" in
  linux) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)  opts=(-DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=ON -DTESSEL_BUILD_BENCHMARKS=OFF) ;;
  tsan)  opts=(-DCMAKE_BUILD_TYPE=Debug -DTESSEL_TSAN=ON -DTESSEL_BUILD_BENCHMARKS=OFF)
         generator="Unix Makefiles" ;;
  # clang, every library instrumented for coverage, the fuzz targets linked with libFuzzer
  fuzz)  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DTESSEL_SANITIZE=ON -DTESSEL_LIBFUZZER=ON -DTESSEL_BUILD_BENCHMARKS=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac

# A build folder made earlier with another generator is configured afresh.
cache="build/$flavour/CMakeCache.txt"
fresh=()
if [[ -f "$cache" ]] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
  fresh=(--fresh)
fi

# Arguments after the flavour go to the build step ("--target NAME").
cmake "${fresh[@]}" -S . -B "build/$flavour" -G "$generator" -DTESSEL_WERROR=ON "${opts[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs" "$@"
