#!/usr/bin/env bash
# The main job: installs, builds, starts a private pcscd, inserts the simulated card into vpcd's reader and
# runs the host program against it with the minidriver library.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pcsc-env.sh

if [[ -z "${TESSEL_PCSC_MODE:-}" ]]; then
  bash scripts/install.sh
  bash scripts/build.sh linux
  # The rest runs again within the private PC/SC (its own pcscd, vpcd ports and simulator).
  status=0
  pcsc_private bash "$0" "$@" || status=$?
  [[ $status -eq 77 ]] && echo "main job: no private PC/SC here (see above)" >&2
  exit $status
fi

cardsim_start build/linux
trap cardsim_stop EXIT

host=build/linux/tools/host/tessel-host
reader="Virtual PCD 00 00"
scripted=build/linux/tests/api/libtessel-varesk-minidriver-scripted.so
echo "== the minidriver library through real PC/SC"
if ! "$host" --reader "$reader" main-job; then
  # Until the card model is built, the library has no card object to build for the card and refuses it
  # with SCARD_E_UNEXPECTED. The test build with a scripted card object shows the rest of the way.
  echo
  echo "== the same through the test build whose card object is scripted (the card model is not built yet)"
  "$host" --library "$scripted" --reader "$reader" main-job
fi

# A PIN verification and a signature that openssl checks against the certificate read from the card. The
# scripted card object's key and certificate are made here by openssl.
echo
echo "== a PIN verification and a signature checked by openssl (the scripted card object)"
work="$(mktemp -d)"
trap 'cardsim_stop; pcsc_stop; rm -rf "$work"' EXIT
mkdir "$work/keys"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/keys/rsa.pem" 2>/dev/null
openssl req -x509 -new -key "$work/keys/rsa.pem" -subj "/CN=Tessel main job" -days 2 -outform DER \
  -out "$work/keys/rsa.crt.der"
export TESSEL_SCRIPTED_KEYS="$work/keys"
"$host" --library "$scripted" --reader "$reader" verify 1 --pin 739146
echo "The main job's document" > "$work/doc.txt"
"$host" --library "$scripted" --reader "$reader" sign 0 "$work/doc.txt" --pin 739146 --out "$work/doc.sig"
"$host" --library "$scripted" --reader "$reader" cat mscp/kxc00 | sed -n '/BEGIN CERT/,/END CERT/p' >"$work/card.crt"
openssl x509 -in "$work/card.crt" -noout -subject
openssl x509 -in "$work/card.crt" -noout -pubkey >"$work/card.pub"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/card.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256
