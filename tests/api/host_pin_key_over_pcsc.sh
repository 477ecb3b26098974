#!/usr/bin/env bash
# The host program's PIN and key commands through real PC/SC (pcscd, vpcd, the simulated card) with the
# scripted-card build of the library, whose keys and certificates openssl made: PIN verification, change
# and unblock, signatures verified by openssl pkeyutl against the card's certificates, decryption of
# openssl's ciphertexts, ECDH and derivations equal to openssl's; and a log at the highest level that holds
# no PIN and no plaintext.
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; scenario="$4"
dir="$(mktemp -d)"
"$cardsim" --scenario "$scenario" &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -rf "$dir"' EXIT
cd "$dir"

# The card's keys and certificates.
mkdir keys
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out keys/rsa.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out keys/ecdsa.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out keys/ecdh.pem
for k in rsa ecdsa ecdh; do
  openssl req -x509 -new -key "keys/$k.pem" -subj "/CN=Tessel $k" -days 2 -outform DER -out "keys/$k.crt.der"
done
export TESSEL_SCRIPTED_KEYS="$dir/keys"
log_everything "$dir"
wait_for_card "$host"
h=("$host" --library "$library" --reader "Virtual PCD 00 00")
pin=739146

# PIN verification: from the option, from standard input, wrong with the tries left, blocked.
"${h[@]}" verify 1 --pin "$pin" | grep -q -x 'PIN 1 verified, then deauthenticated'
echo "$pin" | "${h[@]}" verify user --pin-stdin | grep -q 'PIN 1 verified'
expect_fail "${h[@]}" verify 1 --pin 000000
grep -q 'wrong PIN, 2 tries left' err.txt
grep -q SCARD_W_WRONG_CHV err.txt
expect_fail "${h[@]}" verify 1
grep -q 'no PIN' err.txt
# Administrator by challenge and response.
"${h[@]}" verify admin --admin-key 0102030405060708090a0b0c0d0e0f101112131415161718 | grep -q 'administrator authenticated'
expect_fail "${h[@]}" verify admin --admin-key 1111111111111111111111111111111111111111111111111
# Change and unblock (each command is a fresh card in the scripted build).
"${h[@]}" change 1 --pin "$pin" --new-pin 975318 | grep -q 'PIN 1 changed'
expect_fail "${h[@]}" change 1 --pin 000000 --new-pin 975318
grep -q 'tries left' err.txt
"${h[@]}" unblock 1 --puk 58203716 --new-pin 246802 | grep -q 'PIN 1 unblocked'
"${h[@]}" unblock 1 --admin-key 0102030405060708090a0b0c0d0e0f101112131415161718 --new-pin 246802 |
  grep -q 'PIN 1 unblocked'

# Overview.
"${h[@]}" overview > overview.txt
cat overview.txt
grep -q 'container 00: RSA key of 2048 bits (key exchange), certificate /CN=Tessel rsa' overview.txt
grep -q 'container 01: EC key of 256 bits (signature)' overview.txt
grep -q 'key sizes RSA key exchange' overview.txt

# Certificates read from the card; signatures verified by openssl against their keys.
read_card_certificates kxc00:rsa ksc01:ecdsa kxc02:ecdh
# The EC container signs without --key-spec: the host takes the key spec from its key.
check_signatures rsa.pub ecdsa.pub "--pin $pin" "--pin $pin" "--pin $pin"

# Decryption of openssl's ciphertexts.
printf 'plaintext-secret-0042' > plain.bin
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain.bin -out ct1.bin
"${h[@]}" decrypt 0 ct1.bin --pin "$pin" --out p1.bin
cmp plain.bin p1.bin
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain.bin -out ct2.bin -pkeyopt rsa_padding_mode:oaep \
  -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
"${h[@]}" decrypt 0 ct2.bin --padding oaep --hash sha256 --pin "$pin" --out p2.bin
cmp plain.bin p2.bin
{ printf '\0'; head -c 234 /dev/zero | tr '\0' 'Z'; cat plain.bin; } > block.bin
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in block.bin -out ct3.bin -pkeyopt rsa_padding_mode:none
"${h[@]}" decrypt 0 ct3.bin --padding none --pin "$pin" --out p3.bin
cmp block.bin p3.bin

# Agreement and derivations.
check_derivations ecdh.pub "$pin"

# The log of the whole run, at the highest level: no PIN, no plaintext, no shared secret.
log_holds_no_secret "$dir" CardSignData 739146 975318 246802 58203716 plaintext-secret-0042 "$z"
echo "host PIN and key commands as expected"
