#!/usr/bin/env bash
# The Windows build of the host program under Wine acquires the simulated Varesk card with the real minidriver
# DLL, through the test winscard.dll and the Linux simulator listening on loopback: the same files as on Linux,
# the containers' certificates byte for byte those openssl made for the card, msroots with the test CA, and a
# signature by the card that openssl checks.
# The files are compared with those the Linux host program and library read from the same card through a private
# pcscd (tests/pcsc/run-with-pcscd.sh): the same bytes, msroots aside, whose certificates are compared instead.
# Usage: varesk_over_wine_winscard.sh HOST.exe MINIDRIVER.dll WINSCARD.dll MAKE_VARESK   (TESSEL_CARDSIM: the simulator)
#   TESSEL_LINUX_HOST, TESSEL_LINUX_LIBRARY: the Linux tessel-host and minidriver library (default: beside the
#   simulator's build); without them, or without a private pcscd, the comparison is skipped with a note.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# The Linux main job, run inside the private PC/SC: the simulated card in vpcd's reader, then the host.
if [[ "${1:-}" == --linux-job ]]; then
  cardsim="$2" scenario="$3" host="$4" library="$5" out="$6"
  "$cardsim" --scenario "$scenario" >"$out.sim.log" 2>&1 &
  sim=$!
  trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && break
    sleep 0.1
  done
  timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" main-job >"$out" 2>&1
  exit $?
fi

host="$1"; library="$2"; winscard="$3"; make_varesk="$4"
source "$(dirname "$0")/../wine-simulator.sh"
wine_require_cardsim

# The test winscard.dll goes beside a copy of the host program only, so nothing else loads it.
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-varesk.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "varesk over Wine: $*" >&2; exit 1; }
wine_install_host "$work" "$host" "$winscard" "$library"
run_host() { wine_run_host "$work" "$@"; }

bash "$make_varesk" "$work/card" >/dev/null
wine_start_simulator "$work/card/scenario.json" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"

run_host main-job >"$work/out.txt"
cat "$work/out.txt"
for line in '^CardAcquireContext: negotiated version 7$' '^cardid (16 bytes): ' '^cardcf (6 bytes): ' \
            '^cardapps (8 bytes): 6D73637000000000$' '^mscp/cmapfile (1720 bytes): ' \
            '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$'; do
  grep -q "$line" "$work/out.txt" || fail "no line $line"
done
hexof() { openssl x509 -in "$1" -outform DER | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
grep -q "^mscp/kxc00 ([0-9]* bytes): $(hexof "$work/card/rsa.crt")$" "$work/out.txt" || fail "kxc00 is not the RSA certificate"
grep -q "^mscp/ksc01 ([0-9]* bytes): $(hexof "$work/card/ec.crt")$" "$work/out.txt" || fail "ksc01 is not the EC certificate"
# msroots is what the system's certificate store makes of the roots: it holds the test CA's certificate, byte for
# byte. Wine's store writes a bare signed-data without its content type and digest-algorithm set, which openssl
# does not read; what openssl reads (Windows' own form) must list the test CA.
msroots="$(sed -n 's/^mscp\/msroots ([0-9]* bytes): \([0-9A-F]*\)$/\1/p' "$work/out.txt")"
[[ "$msroots" == *"$(hexof "$work/card/ca.crt")"* ]] || fail "msroots does not hold the test CA's certificate"
sed -n '/BEGIN PKCS7/,/END PKCS7/p' "$work/out.txt" >"$work/msroots.pem"
if openssl pkcs7 -in "$work/msroots.pem" -print_certs -noout >"$work/msroots.txt" 2>/dev/null; then
  grep -q 'subject=CN *= *Tessel test CA' "$work/msroots.txt" || fail "msroots does not list the test CA"
else
  echo "msroots: openssl does not read this store's PKCS #7 form ($(( ${#msroots} / 2 )) bytes)"
fi

# The same files, byte for byte, as the Linux library reads from the same card.
linux_build="$(cd "$(dirname "$cardsim")/../.." && pwd)"
linux_host="${TESSEL_LINUX_HOST:-$linux_build/tools/host/tessel-host}"
linux_library="${TESSEL_LINUX_LIBRARY:-$linux_build/minidriver/dll/libtessel-varesk-minidriver64.so}"
files() { grep -E '^(cardid|cardcf|cardapps|mscp/[a-z0-9]+) \([0-9]+ bytes\): ' "$1" | grep -v '^mscp/msroots ' | sort; }
if [[ -x "$linux_host" && -f "$linux_library" ]]; then
  status=0
  bash "$here/../pcsc/run-with-pcscd.sh" bash "$here/varesk_over_wine_winscard.sh" --linux-job "$cardsim" \
    "$work/card/scenario.json" "$linux_host" "$linux_library" "$work/linux.txt" || status=$?
  if [[ $status -eq 77 ]]; then
    echo "no private PC/SC here: the comparison with the Linux library is skipped"
  else
    [[ $status -eq 0 ]] || { cat "$work/linux.txt" 2>/dev/null; fail "the Linux main job failed"; }
    files "$work/linux.txt" >"$work/linux-files.txt"
    files "$work/out.txt" >"$work/wine-files.txt"
    [[ $(wc -l <"$work/linux-files.txt") -ge 6 ]] || fail "the Linux main job printed too few files"
    diff "$work/linux-files.txt" "$work/wine-files.txt" || fail "the files differ from the Linux library's"
    # msroots: the same certificates as the Linux library's PKCS #7 of them.
    sed -n '/BEGIN PKCS7/,/END PKCS7/p' "$work/linux.txt" >"$work/linux-msroots.pem"
    openssl pkcs7 -in "$work/linux-msroots.pem" -print_certs >"$work/linux-roots.pem" ||
      fail "openssl does not read the Linux library's msroots"
    awk -v dir="$work" '/BEGIN CERTIFICATE/ {n++; f=sprintf("%s/root%02d.pem", dir, n)} f {print > f} /END CERTIFICATE/ {f=""}' \
      "$work/linux-roots.pem"
    roots=0
    for root in "$work"/root*.pem; do
      [[ -f "$root" ]] || continue
      [[ "$msroots" == *"$(hexof "$root")"* ]] || fail "a root certificate of the Linux library's msroots is not in the Wine one"
      roots=$((roots + 1))
    done
    [[ $roots -ge 1 ]] || fail "no root certificate in the Linux library's msroots"
    echo "the files are those of the Linux library ($(wc -l <"$work/wine-files.txt") files, msroots: $roots certificate(s))"
  fi
else
  echo "no Linux host program or library beside the simulator: the comparison with the Linux library is skipped"
fi

# A PIN verification, a wrong PIN refused, then signatures by the card's RSA and EC keys checked by openssl.
run_host verify 1 --pin 123456 || fail "the user PIN was refused"
if run_host verify 1 --pin 654321 >"$work/wrong.txt"; then fail "a wrong PIN was accepted"; fi
grep -q SCARD_W_WRONG_CHV "$work/wrong.txt" || { cat "$work/wrong.txt"; fail "a wrong PIN gave another error"; }
run_host verify 1 --pin 123456 >/dev/null || fail "the PIN's counter was not reset"
echo "The document the card signs under Wine" >"$work/doc.txt"
run_host sign 0 'Z:'"${work//\//\\}"'\doc.txt' --pin 123456 --key-spec 1 --out 'Z:'"${work//\//\\}"'\doc.sig' ||
  fail "the card did not sign"
openssl x509 -in "$work/card/rsa.crt" -noout -pubkey >"$work/card.pub"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/card.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256 || fail "openssl does not accept the card's signature"
run_host sign 1 'Z:'"${work//\//\\}"'\doc.txt' --pin 654321 --pin-id 4 --key-spec 3 --out 'Z:'"${work//\//\\}"'\ec.sig' ||
  fail "the card's EC key did not sign"
openssl x509 -in "$work/card/ec.crt" -noout -pubkey >"$work/ec.pub"
openssl dgst -sha256 -verify "$work/ec.pub" -signature "$work/ec.sig" "$work/doc.txt" >/dev/null ||
  fail "openssl does not accept the card's ECDSA signature"
echo "varesk over Wine as expected"
