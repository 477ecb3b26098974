#!/usr/bin/env bash
# The Windows build of the host program under Wine acquires the simulated Varesk card with the real minidriver
# DLL, through the test winscard.dll and the Linux simulator listening on loopback: the same files as on Linux,
# the containers' certificates byte for byte those openssl made for the card, msroots with the test CA, and a
# signature by the card that openssl checks.
# Usage: varesk_over_wine_winscard.sh HOST.exe MINIDRIVER.dll WINSCARD.dll MAKE_VARESK   (TESSEL_CARDSIM: the simulator)
set -euo pipefail
host="$1"; library="$2"; winscard="$3"; make_varesk="$4"
cardsim="${TESSEL_CARDSIM:-}"
if [[ -z "$cardsim" || ! -x "$cardsim" ]]; then
  echo "TESSEL_CARDSIM does not name the Linux tessel-cardsim: skipped"
  exit 77
fi

# The test winscard.dll goes beside a copy of the host program only, so nothing else loads it.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-varesk.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "varesk over Wine: $*" >&2; exit 1; }
cp "$host" "$work/tessel-host.exe"
cp "$winscard" "$work/winscard.dll"
cp "$library" "$work/minidriver.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
dll='Z:'"${work//\//\\}"'\minidriver.dll'
run_host() { wine "$work/tessel-host.exe" --library "$dll" --reader "Virtual PCD 00 00" "$@" 2>&1 | tr -d '\r'; }

bash "$make_varesk" "$work/card" >/dev/null
"$cardsim" --scenario "$work/card/scenario.json" --listen --port 0 >"$work/sim.log" 2>&1 &
sim=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.log")"
  [[ -n "$port" ]] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "the simulator did not listen:"; cat "$work/sim.log"; exit 1; }
export TESSEL_WINSCARD_PORT="$port"

run_host main-job >"$work/out.txt"
cat "$work/out.txt"
for line in '^CardAcquireContext: negotiated version 7$' '^cardid (16 bytes): ' '^cardcf (6 bytes): ' \
            '^cardapps (8 bytes): 6D73637000000000$' '^mscp/cmapfile (1720 bytes): ' \
            '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$'; do
  grep -q "$line" "$work/out.txt" || fail "no line $line"
done
hexof() { openssl x509 -in "$1" -outform DER | od -An -tX1 | tr -d ' \n'; }
grep -q "^mscp/kxc00 ([0-9]* bytes): $(hexof "$work/card/rsa.crt")$" "$work/out.txt" || fail "kxc00 is not the RSA certificate"
grep -q "^mscp/ksc01 ([0-9]* bytes): $(hexof "$work/card/ec.crt")$" "$work/out.txt" || fail "ksc01 is not the EC certificate"
sed -n '/BEGIN PKCS7/,/END PKCS7/p' "$work/out.txt" >"$work/msroots.pem"
openssl pkcs7 -in "$work/msroots.pem" -print_certs -noout | grep -q 'subject=CN *= *Tessel test CA' ||
  fail "msroots does not hold the test CA"

# A signature by the card's RSA key, checked by openssl on this side.
echo "The document the card signs under Wine" >"$work/doc.txt"
run_host sign 0 'Z:'"${work//\//\\}"'\doc.txt' --pin 123456 --key-spec 1 --out 'Z:'"${work//\//\\}"'\doc.sig' ||
  fail "the card did not sign"
openssl x509 -in "$work/card/rsa.crt" -noout -pubkey >"$work/card.pub"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/card.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256 || fail "openssl does not accept the card's signature"
echo "varesk over Wine as expected"
