#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Safe to run again: when every
# package is present it does nothing. Usage: scripts/install.sh [--windows]
set -euo pipefail

BASE_PACKAGES=(
  cmake ninja-build g++ pkg-config make
  libssl-dev openssl
  esnacc libesnacc-dev
  libcereal-dev rapidjson-dev nlohmann-json3-dev libboost-dev
  pcscd libpcsclite-dev pcsc-tools vsmartcard-vpcd util-linux iproute2
  libsystemd-dev dbus-daemon
  libeac-dev openpace opensc
  libgtest-dev
  xmlstarlet libxml2-utils python3 clang-format
  clang libclang-rt-14-dev
)
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine64 wine32:i386 wine xvfb xauth imagemagick
  dpkg-dev
  xdotool imagemagick
)

packages=("${BASE_PACKAGES[@]}")
if [[ "${1:-}" == "--windows" ]]; then
  packages+=("${WINDOWS_PACKAGES[@]}")
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
