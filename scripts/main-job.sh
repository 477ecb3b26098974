#!/usr/bin/env bash
# The main job: installs, builds, starts a private pcscd, inserts the simulated Varesk card into vpcd's reader
# and runs the host program against it with the minidriver library: the card's minidriver files, its containers
# with their key sizes and its certificates, each checked by openssl against the card's test CA; then a PIN
# verification and a signature made by the card, which openssl checks with the certificate read from it; and last
# an enrolment: a key pair generated on the card, its certificate issued by the test CA, written to the card and
# read back, verified by openssl, and a signature of the new key checked with it.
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

work="$(mktemp -d)"
trap 'cardsim_stop; rm -rf "$work"' EXIT
# The card: fresh keys and certificates of a test CA, made by openssl (the user PIN is 123456).
bash tools/cardsim/scenarios/varesk/make-varesk.sh "$work/card" >/dev/null
# Its IAS-ECC key commands (key objects written with PUT DATA, files created), which the enrolment uses, are there by
# default.
cardsim_start build/linux "$work/card/scenario.json"

host=build/linux/tools/host/tessel-host
reader="Virtual PCD 00 00"
echo "== the minidriver library through real PC/SC"
"$host" --reader "$reader" main-job | tee "$work/main-job.txt"

# Every certificate the job printed is read by openssl and verified against the card's test CA; msroots is a
# certificates-only PKCS #7.
echo
echo "== the certificates, checked by openssl"
awk -v dir="$work" '/BEGIN CERTIFICATE/ {n++; f=sprintf("%s/cert%02d.pem", dir, n)} f {print > f} /END CERTIFICATE/ {f=""}' \
  "$work/main-job.txt"
count=0
for cert in "$work"/cert*.pem; do
  [[ -f "$cert" ]] || continue
  openssl x509 -in "$cert" -noout -subject -issuer
  openssl verify -CAfile "$work/card/ca.crt" "$cert"
  count=$((count + 1))
done
[[ $count -ge 2 ]] || { echo "main job: expected the card's two certificates, found $count" >&2; exit 1; }
sed -n '/BEGIN PKCS7/,/END PKCS7/p' "$work/main-job.txt" >"$work/msroots.pem"
echo "msroots:"
openssl pkcs7 -in "$work/msroots.pem" -print_certs -noout

# A PIN verification and a signature by the card's RSA key that openssl checks against its certificate.
echo
echo "== a PIN verification and a signature by the card, checked by openssl"
"$host" --reader "$reader" verify 1 --pin 123456
echo "The main job's document" >"$work/doc.txt"
"$host" --reader "$reader" sign 0 "$work/doc.txt" --pin 123456 --key-spec 1 --out "$work/doc.sig"
"$host" --reader "$reader" cat mscp/kxc00 | sed -n '/BEGIN CERT/,/END CERT/p' >"$work/card.crt"
openssl x509 -in "$work/card.crt" -noout -subject
openssl x509 -in "$work/card.crt" -noout -pubkey >"$work/card.pub"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/card.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256

# An enrolment: a key pair generated on the card in a new container, a certificate for its public key issued by the
# test CA, written as the container's certificate file and read back; a new process reads it again, openssl verifies
# it against the test CA and checks a signature of the new key with it.
echo
echo "== an enrolment: a new key on the card, its certificate issued by the test CA, written and read back"
"$host" --reader "$reader" enroll 2 --key-spec 1 --key-size 2048 --ca-cert "$work/card/ca.crt" \
  --ca-key "$work/card/ca.pem" --subject "Tessel enrolled user" --pin 123456 --out "$work/enrolled.crt"
"$host" --reader "$reader" cat mscp/cmapfile | sed 1d
"$host" --reader "$reader" cat mscp/kxc02 | sed -n '/BEGIN CERT/,/END CERT/p' >"$work/enrolled-read.crt"
openssl x509 -in "$work/enrolled-read.crt" -noout -subject -issuer
cmp <(openssl x509 -in "$work/enrolled.crt" -outform DER) <(openssl x509 -in "$work/enrolled-read.crt" -outform DER)
openssl verify -CAfile "$work/card/ca.crt" "$work/enrolled-read.crt"
"$host" --reader "$reader" sign 2 "$work/doc.txt" --pin 123456 --key-spec 1 --out "$work/enrolled.sig"
openssl x509 -in "$work/enrolled-read.crt" -noout -pubkey >"$work/enrolled.pub"
openssl pkeyutl -verify -pubin -inkey "$work/enrolled.pub" -in "$work/doc.sha256" -sigfile "$work/enrolled.sig" \
  -pkeyopt digest:sha256
