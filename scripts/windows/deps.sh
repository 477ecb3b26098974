#!/usr/bin/env bash
# Cross-builds the static libraries the Windows build links: OpenSSL and the eSNACC runtime from
# their upstream sources (Debian's source packages), and GoogleTest from Debian's libgtest-dev
# sources. The result lands in a cache folder outside the repository and is reused while this
# script, the toolchain files, the sources and the compilers stay the same.
#
# Usage: scripts/windows/deps.sh [x86_64] [i686]     (default: both)
# The cache folder: $TESSEL_WINDOWS_DEPS, else ${XDG_CACHE_HOME:-$HOME/.cache}/tessel/windows-deps
# (cmake/toolchain-mingw-common.cmake uses the same default). Each architecture gets a prefix
# <cache>/<set>/<arch> with include/, lib/ and lib/pkgconfig/, where <set> is the name in
# cmake/windows-deps-set: a new name whenever the build options below change, so that worktrees and
# branches built with other options keep their own libraries in the shared cache.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"

cache_root="${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}"
cache="${TESSEL_WINDOWS_DEPS:-${cache_root:-$repo/build/cache}/tessel/windows-deps}"
jobs="${TESSEL_JOBS:-8}"
archs=("$@")
[[ ${#archs[@]} -eq 0 ]] && archs=(x86_64 i686)

deps_set="$(head -n 1 "$repo/cmake/windows-deps-set")"
[[ "$deps_set" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "deps: cmake/windows-deps-set names no folder" >&2; exit 2; }

mkdir -p "$cache"
# One builder at a time per cache folder (CI and a developer may share the machine).
exec 9>"$cache/.lock"
flock 9

log() { echo "deps: $*"; }

# --- sources -----------------------------------------------------------------------------------
# A private source list made from the machine's own apt sources, so that no mirror is ever named
# here. apt checks each downloaded file against the signed source index; we check the orig tarball
# against that index once more, because apt exits non-zero when a Debian patch file is missing
# although the tarballs arrived.
apt_dir="$cache/apt"
src_dir="$cache/src"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir"
          -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
          -o Debug::NoLocking=true)

find_tarball() {  # name -> path of the newest orig tarball in the source cache, or nothing
  ls -1 "$src_dir/$1"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | sort -V | tail -n 1 || true
}

fetch_sources() {
  if [[ -n "$(find_tarball openssl)" && -n "$(find_tarball esnacc)" ]]; then
    return 0
  fi
  log "fetching the openssl and esnacc source packages"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
  local found=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] || continue
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >"$apt_dir/$(basename "$f")"
    found=1
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$apt_dir/legacy.list"
    [[ -s "$apt_dir/legacy.list" ]] && found=1
  fi
  if [[ $found -eq 0 ]]; then
    echo "deps: no apt sources found on this machine" >&2
    exit 1
  fi
  apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1 || true
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only openssl esnacc >/dev/null 2>&1) || true
  local name tarball base want have
  for name in openssl esnacc; do
    tarball="$(find_tarball "$name")"
    if [[ -z "$tarball" ]]; then
      echo "deps: the $name source package did not arrive" >&2
      exit 1
    fi
    base="$(basename "$tarball")"
    want="$(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null |
            awk -v f="$base" '/^Checksums-Sha256:/ {s=1; next} /^[^ ]/ {s=0} s && $3 == f {print $1; exit}')"
    have="$(sha256sum "$tarball" | cut -d' ' -f1)"
    if [[ -z "$want" || "$want" != "$have" ]]; then
      echo "deps: $base does not match the signed source index; removed" >&2
      rm -f "$tarball"
      exit 1
    fi
  done
}

# --- builds ------------------------------------------------------------------------------------
triple_of() {
  case "$1" in
    x86_64) echo x86_64-w64-mingw32 ;;
    i686) echo i686-w64-mingw32 ;;
    *) echo "deps: unknown architecture $1" >&2; exit 2 ;;
  esac
}

toolchain_of() {
  case "$1" in
    x86_64) echo "$repo/cmake/toolchain-mingw64.cmake" ;;
    i686) echo "$repo/cmake/toolchain-mingw32.cmake" ;;
  esac
}

# Everything the result depends on; a different key means a rebuild.
cache_key() {
  local arch="$1" triple
  triple="$(triple_of "$arch")"
  {
    sha256sum "$repo/scripts/windows/deps.sh" "$repo/cmake/toolchain-mingw-common.cmake" "$(toolchain_of "$arch")" \
      "$repo/cmake/windows-deps-set" | cut -d' ' -f1
    basename "$(find_tarball openssl)"
    basename "$(find_tarball esnacc)"
    dpkg-query -W -f='${Version}\n' libgtest-dev 2>/dev/null || echo none
    "$triple-g++-posix" --version | head -n 1
  } | sha256sum | cut -d' ' -f1
}

# OpenSSL as the product needs it. no-module builds the providers into libcrypto: a static library has no
# module folder to load the "legacy" provider (single DES, MD4, RC2, RC4, RIPEMD-160) from. The minidriver
# runs inside the logon and system processes: it is built without sockets (no Winsock import, no network
# client code), without engines and dynamic loading, without reading an OpenSSL configuration file at
# start-up, and without the protocols and algorithms it never calls, which the built-in providers would
# otherwise all link in.
openssl_options=(
  no-shared no-module no-tests
  no-sock no-dgram no-engine no-dso no-autoload-config no-ui-console no-async
  no-cmp no-cms no-ct no-ocsp no-ts no-srp no-srtp no-psk no-comp no-rfc3779 no-multiblock
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-poly1305 no-idea no-mdc2 no-seed no-siphash
  no-siv no-ocb no-sm2 no-sm3 no-sm4 no-whirlpool no-scrypt no-gost no-ec2m
)

build_openssl() {  # arch prefix work
  local arch="$1" prefix="$2" work="$3" triple target
  triple="$(triple_of "$arch")"
  target=mingw64
  [[ "$arch" == i686 ]] && target=mingw
  mkdir -p "$work/openssl"
  tar -xf "$(find_tarball openssl)" -C "$work/openssl" --strip-components=1
  (
    cd "$work/openssl"
    CC=gcc-posix CXX=g++-posix ./Configure "$target" "${openssl_options[@]}" \
      --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib >"$work/openssl.log" 2>&1
    make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1
    make install_dev >>"$work/openssl.log" 2>&1
  ) || { echo "deps: the OpenSSL build failed; see $work/openssl.log" >&2; exit 1; }
}

build_esnacc() {  # arch prefix work
  local arch="$1" prefix="$2" work="$3" triple src objs=() f o
  triple="$(triple_of "$arch")"
  mkdir -p "$work/esnacc"
  tar -xf "$(find_tarball esnacc)" -C "$work/esnacc" --strip-components=1
  src="$work/esnacc/cxx-lib"
  mkdir -p "$work/esnacc-obj"
  # Built as on Linux: without WIN32 (strict C++20 defines only _WIN32), so the runtime takes the
  # same code paths as Debian's build; the sizes come from the Windows data model (LLP64).
  local flags=(-std=c++20 -O2 -g0 -DSNACCDLL_NONE -DSIZEOF_INT=4 -DSIZEOF_LONG=4 -DSIZEOF_SHORT=2
               -DSIZEOF_DOUBLE=8 -I"$src/inc" -I"$src/src" -I"$work/esnacc" -w)
  for f in "$src"/src/*.cpp; do
    case "$(basename "$f")" in tcl-if.cpp | meta.cpp | snaccdll.cpp) continue ;; esac
    o="$work/esnacc-obj/$(basename "${f%.cpp}").o"
    objs+=("$o")
    "$triple-g++-posix" "${flags[@]}" -c "$f" -o "$o" &
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n; done
  done
  wait
  for o in "${objs[@]}"; do [[ -f "$o" ]] || { echo "deps: the eSNACC runtime build failed" >&2; exit 1; }; done
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include/cxx-lib/inc"
  rm -f "$prefix/lib/libcxxasn1.a"
  "$triple-ar" rcs "$prefix/lib/libcxxasn1.a" "${objs[@]}"
  cp "$src"/inc/*.h "$prefix/include/cxx-lib/inc/"
  local version
  version="$(basename "$(find_tarball esnacc)" | sed -E 's/^esnacc_([0-9.]+)\.orig.*/\1/')"
  cat >"$prefix/lib/pkgconfig/libesnaccxx.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libesnaccxx
Description: eSNACC C++ runtime, static, cross-built for Windows
Version: $version
Libs: -L\${libdir} -lcxxasn1
Cflags: -I\${includedir}/cxx-lib/inc
EOF
}

build_gtest() {  # arch prefix work
  local arch="$1" prefix="$2" work="$3"
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" -DTESSEL_WINDOWS_DEPS="$cache" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CXX_STANDARD=17 -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON >"$work/gtest.log" 2>&1 &&
    cmake --build "$work/gtest" -j "$jobs" >>"$work/gtest.log" 2>&1 &&
    cmake --install "$work/gtest" >>"$work/gtest.log" 2>&1 ||
    { echo "deps: the GoogleTest build failed; see $work/gtest.log" >&2; exit 1; }
}

build_arch() {
  local arch="$1" key prefix="$cache/$deps_set/$1" work="$cache/$deps_set/work-$1"
  key="$(cache_key "$arch")"
  if [[ -f "$prefix/.key" && "$(cat "$prefix/.key")" == "$key" ]]; then
    return 0
  fi
  log "building OpenSSL, the eSNACC runtime and GoogleTest for $arch"
  local start=$SECONDS
  rm -rf "$work"
  mkdir -p "$work"
  # The libraries are built straight into their final prefix (OpenSSL and the .pc file record it),
  # and the earlier result is kept aside until everything succeeded.
  rm -rf "$prefix.old"
  [[ -d "$prefix" ]] && mv "$prefix" "$prefix.old"
  mkdir -p "$prefix"
  if ! (build_openssl "$arch" "$prefix" "$work" && build_esnacc "$arch" "$prefix" "$work" &&
        build_gtest "$arch" "$prefix" "$work"); then
    rm -rf "$prefix"
    [[ -d "$prefix.old" ]] && mv "$prefix.old" "$prefix"
    exit 1
  fi
  echo "$key" >"$prefix/.key"
  rm -rf "$prefix.old" "$work"
  log "$arch done in $((SECONDS - start)) s"
}

fetch_sources
# The architectures build side by side, sharing the jobs.
if [[ ${#archs[@]} -gt 1 ]]; then
  jobs=$(( jobs / ${#archs[@]} > 0 ? jobs / ${#archs[@]} : 1 ))
fi
pids=()
for arch in "${archs[@]}"; do
  build_arch "$arch" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
