#!/usr/bin/env bash
# Writing to the simulated Varesk card through the real library and real PC/SC, as a certificate enrolment does,
# with OpenSC's pkcs15-tool and openssl checking what the card holds afterwards. An RSA and an EC key are generated
# in new containers and an RSA key of openssl's is imported; each gets a certificate issued by openssl from the
# card's test CA and written as its container's certificate file (container 2 twice: its certificate replaced on
# the card, not doubled). In a new process cmapfile, the overview and the
# certificate files show them, openssl verifies the certificates and the signatures of the new keys; OpenSC lists
# every key, public key and certificate, the card's own included, reads each public key and certificate, and every
# directory file reads in openssl asn1parse. Deleting them all leaves the card as OpenSC and the next process saw
# it before. A container replaced at its index keeps the free-container count and its index for the new key, and
# the old key leaves the card; msroots written with one more CA gives the card that CA, for the next process and
# for OpenSC, and written back as it was takes it away again; msroots deleted takes every root off the card.
# Nothing of this is done without the user PIN.
# Usage: varesk_enrolment_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
varesk_work "varesk enrolment over PC/SC"
# The card as make-varesk.sh makes it: its IAS-ECC key commands (key SDOs written with PUT DATA, files created and
# deleted) are there by default.
card_in "$cardsim" "$card/scenario.json" cardsim.log || fail "no card in the reader"
# The host's changes of msroots reach the card's trusted roots (root management on for the card).
printf '%s\r\n' REGEDIT4 '' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
  '"DisableMSRootManagement"=dword:00000000' >"$work/settings.reg"
export TESSEL_REGISTRY_FILE="$work/settings.reg"
run() { timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" "$@"; }
pin=123456
. "$checks_dir/opensc-checks.sh"
# pubkey_of_cert PEM OUT: the certificate's public key as a PEM public key.
pubkey_of_cert() { openssl x509 -in "$1" -noout -pubkey >"$2"; }
echo "The document the enrolled keys sign" >doc.txt
openssl dgst -sha256 -binary doc.txt >doc.sha256
# signs CONTAINER KEYSPEC CERT: the container's key signs and openssl accepts it with the certificate's key.
signs() {
  rm -f sig.bin
  run sign "$1" doc.txt --key-spec "$2" --pin "$pin" --out sig.bin || fail "container $1 did not sign"
  pubkey_of_cert "$3" sig.pub
  openssl pkeyutl -verify -pubin -inkey sig.pub -in doc.sha256 -sigfile sig.bin -pkeyopt digest:sha256 >/dev/null ||
    fail "openssl does not accept the signature of container $1 with its certificate"
}

snapshot before
directories_whole "before"
[[ "$(ids keys | tr '\n' ' ')" == "a1 a2 " ]] || { ids keys; fail "OpenSC finds other private keys on a fresh card"; }

# Without the user PIN nothing is written: not a certificate file, not msroots.
expect_fail run mkfile mscp/kxc02
grep -q SCARD_W_SECURITY_VIOLATION err.txt || { cat err.txt; fail "a certificate file created without the PIN"; }
run cat mscp/msroots | sed -n 's/^mscp\/msroots ([0-9]* bytes): //p' >msroots.hex
[[ -s msroots.hex ]] || fail "no msroots"
expect_fail run write mscp/msroots "$(cat msroots.hex)"
grep -q SCARD_W_SECURITY_VIOLATION err.txt || { cat err.txt; fail "msroots written without the PIN"; }

# Enrolment: an RSA key generated into container 2, a P-256 key into container 3, and an RSA key of openssl's
# imported into container 4; each certified by the card's CA, written and read back by the host program.
run enroll 2 --key-spec 1 --key-size 2048 --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Enrolled RSA" \
  --pin "$pin" --out c2.pem 2>enroll.txt || { cat enroll.txt; fail "container 2 not enrolled"; }
grep -q 'written to mscp/kxc02' enroll.txt || { cat enroll.txt; fail "container 2's certificate file"; }
echo "$pin" | run enroll 3 --key-spec 3 --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Enrolled EC" \
  --pin-stdin --out c3.pem 2>enroll.txt || { cat enroll.txt; fail "container 3 not enrolled"; }
grep -q 'written to mscp/ksc03' enroll.txt || { cat enroll.txt; fail "container 3's certificate file"; }
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out imported.pem 2>/dev/null
openssl rsa -in imported.pem -outform MSBLOB -out imported.blob 2>/dev/null
run import 4 imported.blob --key-spec 1 --pin "$pin" >/dev/null || fail "the RSA blob was not imported"
run enroll 4 --existing --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Enrolled import" --pin "$pin" \
  --out c4.pem 2>enroll.txt || { cat enroll.txt; fail "container 4 not enrolled"; }
[[ "$(openssl x509 -in c4.pem -noout -modulus)" == "$(openssl rsa -in imported.pem -noout -modulus 2>/dev/null)" ]] ||
  fail "the imported key's certificate names another key"
# Enrolled anew, container 2 keeps its key and its certificate file, whose certificate is replaced on the card.
certificates_before="$(ids certificates | wc -l)"
run enroll 2 --existing --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Enrolled RSA again" \
  --pin "$pin" --out c2.pem 2>enroll.txt || { cat enroll.txt; fail "container 2 not enrolled anew"; }
[[ "$(ids certificates | wc -l)" == "$certificates_before" ]] || fail "a second certificate object for container 2"
# A certificate file takes only a certificate.
expect_fail run write mscp/kxc02 3003020100 --pin "$pin"
grep -q SCARD_E_INVALID_PARAMETER err.txt || { cat err.txt; fail "a certificate file took bytes that are none"; }

# A new process: cmapfile, the overview and the certificate files show the three containers.
run cat mscp/cmapfile >cmapfile.txt || fail "no cmapfile"
for index in 02 03 04; do
  grep -Eq "^  record $index: \".+\", flags 0x0[13] \(valid" cmapfile.txt ||
    { cat cmapfile.txt; fail "cmapfile has no container $index"; }
done
run overview >overview.txt || { cat overview.txt; fail "no overview"; }
for line in 'container 02: RSA key of 2048 bits (key exchange), certificate /CN=Enrolled RSA again' \
            'container 03: EC key of 256 bits (signature), certificate /CN=Enrolled EC' \
            'container 04: RSA key of 2048 bits (key exchange), certificate /CN=Enrolled import' \
            'container 00: RSA key of 2048 bits (key exchange), certificate /CN=Tessel RSA user'; do
  grep -q -F -x "$line" overview.txt || { cat overview.txt; fail "no overview line: $line"; }
done
for row in 02:kxc02:c2.pem:1 03:ksc03:c3.pem:3 04:kxc04:c4.pem:1; do
  IFS=: read -r index file pem spec <<<"$row"
  run cat "mscp/$file" | sed -n '/BEGIN CERT/,/END CERT/p' >"read-$file.pem"
  [[ "$(openssl x509 -in "read-$file.pem" -outform DER | od -An -tx1)" == \
     "$(openssl x509 -in "$pem" -outform DER | od -An -tx1)" ]] || fail "mscp/$file holds another certificate"
  openssl verify -CAfile "$card/ca.crt" "read-$file.pem" >/dev/null || fail "openssl does not verify mscp/$file"
  signs "$index" "$spec" "read-$file.pem"
done

# OpenSC: every key, public key and certificate, the card's own and the new ones; each public key and certificate
# reads back, the new ones as the certificates name them.
declare -A certified=([a1]="$card/rsa.crt" [a2]="$card/ec.crt")
certificates="$(ids certificates)"
for pem in c2.pem c3.pem c4.pem; do
  found=""
  for id in $certificates; do
    p15 --read-certificate "$id" >cert-"$id".pem || continue
    if [[ "$(openssl x509 -in cert-"$id".pem -outform DER 2>/dev/null | od -An -tx1)" == \
          "$(openssl x509 -in "$pem" -outform DER | od -An -tx1)" ]]; then
      found="$id"
    fi
  done
  [[ -n "$found" ]] || fail "OpenSC reads no certificate equal to $pem"
  certified[$found]="$pem"
done
for kind in keys public-keys; do
  for id in "${!certified[@]}"; do
    ids "$kind" | grep -qx "$id" || { ids "$kind"; fail "OpenSC lists no $kind object $id"; }
  done
done
for id in "${!certified[@]}"; do
  p15 --read-public-key "$id" >pub-"$id".pem || { cat pub-"$id".pem; fail "OpenSC reads no public key $id"; }
  pubkey_of_cert "${certified[$id]}" cert-pub-"$id".pem
  [[ "$(openssl pkey -pubin -in pub-"$id".pem -outform DER 2>/dev/null | od -An -tx1)" == \
     "$(openssl pkey -pubin -in cert-pub-"$id".pem -outform DER | od -An -tx1)" ]] ||
    fail "OpenSC's public key $id is not its certificate's"
done
for id in c0 a1 a2; do
  p15 --read-certificate "$id" | openssl x509 -noout >/dev/null || fail "OpenSC reads no card certificate $id"
done
directories_whole "after the enrolment"

# Deleted again: the certificate files, then the containers. OpenSC and the next process see the card as before.
for file in kxc02 ksc03 kxc04; do
  expect_fail run rm "mscp/$file"
  grep -q SCARD_W_SECURITY_VIOLATION err.txt || { cat err.txt; fail "mscp/$file deleted without the PIN"; }
  run rm "mscp/$file" --pin "$pin" || fail "mscp/$file not deleted"
done
# The last first: the containers after a deleted one move up, as the card numbers its keys.
for index in 4 3 2; do run delete "$index" --pin "$pin" >/dev/null || fail "container $index not deleted"; done
snapshot after
for part in keys public-keys certificates cmapfile mscp; do
  diff "before.$part" "after.$part" >/dev/null || { diff "before.$part" "after.$part"; fail "the $part differ from before"; }
done
directories_whole "after the deletion"

# A container replaced at its index: the count of free containers stays, the next process finds the new key at
# that index, and the old key's objects leave the card.
run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null || fail "no key generated in container 2"
run overview | grep '^containers: ' >free-before.txt
run container-info 2 --out old.blob 2>/dev/null || fail "no public key of container 2"
old_ids="$(ids keys)"
run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null || fail "container 2 not replaced"
run overview | grep '^containers: ' >free-after.txt
diff free-before.txt free-after.txt >/dev/null || { cat free-before.txt free-after.txt; fail "the free-container count changed"; }
run container-info 2 --out new.blob 2>/dev/null || fail "the next process finds no key in container 2"
cmp -s old.blob new.blob && fail "container 2 still holds the old key"
new_ids="$(ids keys)"
[[ $(wc -l <<<"$old_ids") -eq $(wc -l <<<"$new_ids") ]] || { echo "$old_ids"; echo "$new_ids"; fail "the old key stayed"; }
[[ "$old_ids" != "$new_ids" ]] || fail "OpenSC lists the same keys after the replacement"
gone="$(comm -23 <(echo "$old_ids") <(echo "$new_ids"))"
[[ $(wc -w <<<"$gone") -eq 1 ]] || { echo "$old_ids"; echo "$new_ids"; fail "not exactly the old key left the card"; }
ids public-keys | grep -qx "$gone" && fail "the old key's public key stayed on the card"
run sign 2 doc.txt --key-spec 1 --pin "$pin" --out replaced.sig >/dev/null || fail "the new key of container 2 does not sign"
run delete 2 --pin "$pin" >/dev/null || fail "container 2 not deleted"

# msroots with one more CA: the card holds it as a trusted root, which the next process and OpenSC find; msroots
# written back as it was takes it away.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca2.pem 2>/dev/null
openssl req -x509 -new -key ca2.pem -subj "/CN=Tessel second CA" -days 30 -out ca2.crt 2>/dev/null
openssl crl2pkcs7 -nocrl -certfile "$card/ca.crt" -certfile ca2.crt -outform DER -out more.p7b
run write mscp/msroots "$(od -An -v -tx1 more.p7b | tr -d ' \n')" --pin "$pin" || fail "msroots with one more CA not written"
run cat mscp/msroots | sed -n '/BEGIN PKCS7/,/END PKCS7/p' >roots.pem
openssl pkcs7 -in roots.pem -print_certs -noout >roots.txt
grep -q 'subject=CN = Tessel second CA' roots.txt || { cat roots.txt; fail "the next process's msroots lacks the new CA"; }
grep -q 'subject=CN = Tessel test CA' roots.txt || { cat roots.txt; fail "the next process's msroots lost the card's CA"; }
p15 --list-certificates >certs.txt
grep -q 'X.509 Certificate \[Tessel second CA\]' certs.txt || { cat certs.txt; fail "OpenSC lists no new CA"; }
directories_whole "after the msroots write"
run write mscp/msroots "$(cat msroots.hex)" --pin "$pin" || fail "msroots not written back"
run cat mscp/msroots | sed -n '/BEGIN PKCS7/,/END PKCS7/p' >roots.pem
openssl pkcs7 -in roots.pem -print_certs -noout | grep -q 'Tessel second CA' && fail "the new CA stayed in msroots"
# The card's own key still signs, checked with its own certificate.
signs 0 1 "$card/rsa.crt"
snapshot last
for part in keys public-keys certificates cmapfile mscp; do
  diff "before.$part" "last.$part" >/dev/null || { diff "before.$part" "last.$part"; fail "the $part differ at the end"; }
done
# msroots deleted: every root it held leaves the card, the card's own CA included; the next process offers no
# msroots and OpenSC lists no CA certificate, while the containers' certificates stay.
run rm mscp/msroots --pin "$pin" || fail "msroots not deleted"
run ls mscp >mscp.txt
grep -qx 'mscp/msroots' mscp.txt && { cat mscp.txt; fail "the next process still offers msroots"; }
p15 --list-certificates >certs.txt
grep -q 'Tessel test CA' certs.txt && { cat certs.txt; fail "the card's CA stayed after msroots was deleted"; }
grep -q 'X.509 Certificate \[RSA certificate\]' certs.txt || { cat certs.txt; fail "a container's certificate went with msroots"; }
directories_whole "after the msroots deletion"
echo "varesk enrolment over PC/SC as expected"
