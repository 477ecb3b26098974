#!/usr/bin/env bash
# The Windows build of the host program under Wine acquires a context with the Windows build of the
# scripted-card library, through the test winscard.dll and the Linux simulator listening on loopback;
# the same checks as host_over_pcsc.sh, then the card taken out.
# Usage: host_over_wine_winscard.sh HOST.exe LIBRARY.dll WINSCARD.dll SCENARIO   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
host="$1"; library="$2"; winscard="$3"; scenario="$4"
source "$(dirname "$0")/../wine-simulator.sh"
wine_require_cardsim

# The test winscard.dll goes beside a copy of the host program only, so nothing else loads it.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-card.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
cp "$host" "$work/tessel-host.exe"
cp "$winscard" "$work/winscard.dll"
cp "$library" "$work/scripted.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
run_host() { wine "$work/tessel-host.exe" "$@" 2>&1 | tr -d '\r'; }

wine_start_simulator "$scenario" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"

readers="$(run_host readers)"
echo "$readers"
grep -q '^Virtual PCD 00 00: ATR [0-9A-F]* (T=1)$' <<<"$readers"

out="$(run_host --library 'Z:'"${work//\//\\}"'\scripted.dll' --reader "Virtual PCD 00 00" main-job)"
echo "$out"
grep -q '^CardAcquireContext: negotiated version 7$' <<<"$out"
grep -q '^cardid (16 bytes): 11111111111111111111111111111111$' <<<"$out"
grep -q '^mscp/cmapfile$' <<<"$out"
grep -q '^cardcf: 6 bytes, access condition 1$' <<<"$out"

# An error names the PC/SC code.
if wine "$work/tessel-host.exe" --library 'Z:'"${work//\//\\}"'\scripted.dll' --reader "Virtual PCD 00 00" \
    cat mscp/secret >/dev/null 2>"$work/err"; then
  echo "a PIN-protected file was read without the PIN"; exit 1
fi
grep -q SCARD_W_SECURITY_VIOLATION "$work/err"

# A PIN verification and a signature through the DLL, the signature checked by openssl on this side.
mkdir "$work/keys"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/keys/rsa.pem" 2>/dev/null
openssl pkey -in "$work/keys/rsa.pem" -pubout -out "$work/rsa.pub"
export TESSEL_SCRIPTED_KEYS='Z:'"${work//\//\\}"'\keys'
lib='Z:'"${work//\//\\}"'\scripted.dll'
out="$(run_host --library "$lib" --reader "Virtual PCD 00 00" verify 1 --pin 739146)"
echo "$out"
grep -q '^PIN 1 verified' <<<"$out"
if wine "$work/tessel-host.exe" --library "$lib" --reader "Virtual PCD 00 00" verify 1 --pin 000000 \
    >/dev/null 2>"$work/err"; then
  echo "a wrong PIN was accepted"; exit 1
fi
grep -q 'wrong PIN, 2 tries left' "$work/err"
echo "a document signed under Wine" > "$work/doc.txt"
run_host --library "$lib" --reader "Virtual PCD 00 00" sign 0 'Z:'"${work//\//\\}"'\doc.txt' --pin 739146 \
  --out 'Z:'"${work//\//\\}"'\doc.sig'
openssl dgst -sha256 -binary "$work/doc.txt" > "$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/rsa.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256

# The simulator gone, the reader is empty.
kill "$sim"; wait "$sim" 2>/dev/null || true; sim=""
readers="$(run_host readers)"
echo "$readers"
grep -q '^Virtual PCD 00 00: no card$' <<<"$readers"
echo "host over the test winscard.dll under Wine as expected"
