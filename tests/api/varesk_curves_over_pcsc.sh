#!/usr/bin/env bash
# The larger curves that the card's key sizes offer, ECDSA P-384 and P-521, through the real library and real
# PC/SC on the simulated Varesk card. For each curve a key pair is generated in a new container and certified by
# the card's test CA (enroll), and a key of openssl's is imported as a CNG private-key blob and certified with it;
# openssl verifies each certificate and, with the certificate's key, a signature of each key over every hash the
# host offers (the raw r || s as long as two field elements: 96 or 132 bytes). A new process shows each
# container with its curve's size in cmapfile and the overview, and hands out the public blob of the curve
# (magic, field length, the certificate's point). OpenSC lists every key, reads each public key as its
# certificate names it, and finds the curve's identifier in the key directory entries; every directory file
# reads in openssl asn1parse. Deleting the containers leaves the card as OpenSC and the next process saw it
# before.
# Usage: varesk_curves_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
varesk_work "varesk curves over PC/SC"
card_in "$cardsim" "$card/scenario.json" cardsim.log || fail "no card in the reader"
run() { timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" "$@"; }
pin=123456
. "$checks_dir/opensc-checks.sh"
echo "The document the keys of the larger curves sign" >doc.txt

snapshot before
directories_whole "before"

# Each curve: its key spec, openssl's name, the field length, and the containers of the generated and the
# imported key.
curves=("4 secp384r1 48 2 3" "5 secp521r1 66 4 5")
declare -A certificate_of=()
for row in "${curves[@]}"; do
  read -r spec curve field generated imported <<<"$row"
  run enroll "$generated" --key-spec "$spec" --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" \
    --subject "Generated $curve" --pin "$pin" --out "c$generated.pem" 2>enroll.txt ||
    { cat enroll.txt; fail "no $curve key generated and enrolled in container $generated"; }
  grep -q "written to mscp/ksc0$generated" enroll.txt || { cat enroll.txt; fail "container $generated's certificate file"; }
  # openssl's key as a CNG private-key blob: magic "ECS4" or "ECS6", the field length, X, Y and d.
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$curve" -out "imported-$curve.pem" 2>/dev/null
  openssl ec -in "imported-$curve.pem" -text -noout 2>/dev/null | python3 -c '
import re, struct, sys
field, magic = int(sys.argv[1]), int(sys.argv[2], 16)
text = sys.stdin.read()
def part(name, stop):
    body = text.split(name + ":", 1)[1].split(stop, 1)[0]
    return bytes.fromhex(re.sub(r"[^0-9a-fA-F]", "", body))
d = part("priv", "pub:")[-field:].rjust(field, b"\0")
point = part("pub", "ASN1 OID")
assert len(point) == 1 + 2 * field and point[0] == 4
sys.stdout.buffer.write(struct.pack("<II", magic, field) + point[1:] + d)
' "$field" "$([[ $spec == 4 ]] && echo 34534345 || echo 36534345)" >"imported-$curve.blob"
  run import "$imported" "imported-$curve.blob" --key-spec "$spec" --pin "$pin" >/dev/null ||
    fail "the $curve blob was not imported into container $imported"
  run enroll "$imported" --existing --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Imported $curve" \
    --pin "$pin" --out "c$imported.pem" 2>enroll.txt || { cat enroll.txt; fail "container $imported not enrolled"; }
  [[ "$(openssl x509 -in "c$imported.pem" -noout -pubkey | openssl pkey -pubin -outform DER | od -An -tx1)" == \
     "$(openssl pkey -in "imported-$curve.pem" -pubout -outform DER | od -An -tx1)" ]] ||
    fail "the imported $curve key's certificate names another key"
  certificate_of[$generated]="c$generated.pem"
  certificate_of[$imported]="c$imported.pem"
done

# A new process for every step from here: each certificate file, its certificate verified, and its key signing
# over every hash, in DER for openssl and as the host's raw r || s.
for row in "${curves[@]}"; do
  read -r spec curve field generated imported <<<"$row"
  for index in "$generated" "$imported"; do
    pem="${certificate_of[$index]}"
    run cat "mscp/ksc0$index" | sed -n '/BEGIN CERT/,/END CERT/p' >"read-$index.pem"
    [[ "$(openssl x509 -in "read-$index.pem" -outform DER | od -An -tx1)" == \
       "$(openssl x509 -in "$pem" -outform DER | od -An -tx1)" ]] || fail "mscp/ksc0$index holds another certificate"
    openssl verify -CAfile "$card/ca.crt" "read-$index.pem" >/dev/null || fail "openssl does not verify mscp/ksc0$index"
    openssl x509 -in "read-$index.pem" -noout -text | grep -q "ASN1 OID: $curve" ||
      fail "the certificate of container $index is not on $curve"
    openssl x509 -in "read-$index.pem" -noout -pubkey >"pub-$index.pem"
    for hash in sha1 sha256 sha384 sha512; do
      rm -f sig.der sig.raw
      run sign "$index" doc.txt --hash "$hash" --pin "$pin" --out sig.der >/dev/null ||
        fail "container $index did not sign a $hash hash"
      openssl dgst -"$hash" -verify "pub-$index.pem" -signature sig.der doc.txt >/dev/null ||
        fail "openssl does not accept container $index's signature of a $hash hash"
      run sign "$index" doc.txt --hash "$hash" --key-spec "$spec" --raw --pin "$pin" --out sig.raw >/dev/null ||
        fail "container $index gave no raw signature"
      [[ $(stat -c %s sig.raw) -eq $((2 * field)) ]] ||
        fail "container $index's raw signature has $(stat -c %s sig.raw) bytes, not $((2 * field))"
    done
    # The public blob: "ECS3" or "ECS5", the field length, then X and Y of the certificate's point.
    run container-info "$index" --out "blob-$index.bin" 2>info.txt || { cat info.txt; fail "no public blob of container $index"; }
    grep -q "^container 0$index: signature key of $((field == 48 ? 384 : 521)) bits\$" info.txt ||
      { cat info.txt; fail "container $index's blob"; }
    openssl pkey -pubin -in "pub-$index.pem" -noout -text | python3 -c '
import re, struct, sys
blob = open(sys.argv[1], "rb").read()
field, magic = int(sys.argv[2]), int(sys.argv[3], 16)
text = sys.stdin.read()
point = bytes.fromhex(re.sub(r"[^0-9a-fA-F]", "", text.split("pub:", 1)[1].split("ASN1 OID", 1)[0]))
assert blob[:8] == struct.pack("<II", magic, field), blob[:8].hex()
assert blob[8:] == point[1:], "the blob holds another point"
' "blob-$index.bin" "$field" "$([[ $spec == 4 ]] && echo 33534345 || echo 35534345)" ||
      fail "container $index's public blob is not its certificate's key"
  done
done

run cat mscp/cmapfile >cmapfile.txt || fail "no cmapfile"
run overview >overview.txt || { cat overview.txt; fail "no overview"; }
for row in "${curves[@]}"; do
  read -r spec curve field generated imported <<<"$row"
  bits=$((field == 48 ? 384 : 521))
  for index in "$generated" "$imported"; do
    grep -Eq "^  record 0$index: \".+\", flags 0x01 \(valid\), signature key $bits bits, key-exchange key 0 bits\$" \
      cmapfile.txt || { cat cmapfile.txt; fail "cmapfile has no $bits-bit container $index"; }
    grep -q "^container 0$index: EC key of $bits bits (signature), certificate " overview.txt ||
      { cat overview.txt; fail "the overview has no $bits-bit container $index"; }
  done
done

# OpenSC: every new key and public key under its certificate's id, each public key as its certificate names it,
# and the curves' identifiers in the private-key (4402) and public-key (4403) directories.
for index in "${!certificate_of[@]}"; do
  pem="${certificate_of[$index]}"
  found=""
  for id in $(ids certificates); do
    p15 --read-certificate "$id" >"cert-$id.pem" || continue
    [[ "$(openssl x509 -in "cert-$id.pem" -outform DER 2>/dev/null | od -An -tx1)" == \
       "$(openssl x509 -in "$pem" -outform DER | od -An -tx1)" ]] && found="$id"
  done
  [[ -n "$found" ]] || fail "OpenSC reads no certificate equal to $pem"
  for kind in keys public-keys; do ids "$kind" | grep -qx "$found" || fail "OpenSC lists no $kind object $found"; done
  p15 --read-public-key "$found" >"p15-pub-$index.pem" || { cat "p15-pub-$index.pem"; fail "OpenSC reads no public key $found"; }
  [[ "$(openssl pkey -pubin -in "p15-pub-$index.pem" -outform DER 2>/dev/null | od -An -tx1)" == \
     "$(openssl pkey -pubin -in "pub-$index.pem" -outform DER | od -An -tx1)" ]] ||
    fail "OpenSC's public key $found is not container $index's certificate's"
done
p15 --list-public-keys >public-keys.txt
for bits in 384 521; do
  [[ $(grep -c "FieldLength *: $bits\$" public-keys.txt) -eq 2 ]] || { cat public-keys.txt; fail "OpenSC lists no two $bits-bit public keys"; }
done
directories_whole "enrolled" enrolled
for curve in secp384r1 secp521r1; do
  for file in 4402 4403; do
    [[ $(grep -c ":$curve\$" "enrolled/$file.txt") -eq 2 ]] ||
      { cat "enrolled/$file.txt"; fail "directory file $file does not name $curve for both of its keys"; }
  done
done

# Deleted again, from the last (the card numbers its containers by their keys' places, so deleting one in the middle
# moves those after it): the card is as OpenSC and the next process saw it before.
for index in 5 4 3 2; do
  run rm "mscp/ksc0$index" --pin "$pin" || fail "mscp/ksc0$index not deleted"
  run delete "$index" --pin "$pin" >/dev/null || fail "container $index not deleted"
done
snapshot after
for part in keys public-keys certificates cmapfile mscp; do
  diff "before.$part" "after.$part" >/dev/null || { diff "before.$part" "after.$part"; fail "the $part differ from before"; }
done
directories_whole "deleted"
echo "varesk curves over PC/SC as expected"
