#!/usr/bin/env bash
# Keys imported into new containers of the simulated Varesk card through the real library and real PC/SC: an
# RSA key made by openssl, handed over as the CryptoAPI private-key blob of openssl rsa -outform MSBLOB, and a
# P-256 key as a CNG ECC private-key blob. Each signs on the card (checked by openssl with the key's own public
# part), and the public blob of CardGetContainerInfo reads back in openssl with the same modulus. A later process
# finds both containers, and one of them is deleted again. RSA and P-256 key pairs generated on the card sign too,
# checked with their containers' public blobs. The card's key sizes come from the algorithms its token information
# announces.
# Usage: varesk_keys_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
work="$(mktemp -d)"
sim=""
trap '[[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; rm -rf "$work"' EXIT
# The card as make-varesk.sh makes it: a card of the family writes key SDOs and generates key pairs.
bash "$make_varesk" "$work/card" >/dev/null
"$cardsim" --scenario "$work/card/scenario.json" >"$work/cardsim.log" 2>&1 &
sim=$!
for _ in $(seq 1 100); do
  "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && break
  sleep 0.1
done
run() { timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" "$@"; }
fail() { echo "varesk keys over PC/SC: $*" >&2; exit 1; }

run overview >"$work/overview.txt" 2>&1 || { cat "$work/overview.txt"; fail "no overview"; }
grep -Eq '^key sizes RSA key exchange  1024 to (2048|3072|4096) bits, default 2048$' "$work/overview.txt" ||
  { cat "$work/overview.txt"; fail "no RSA key sizes"; }
grep -q '^key sizes ECDSA P-256       256 to 256 bits, default 256$' "$work/overview.txt" ||
  { cat "$work/overview.txt"; fail "no P-256 key sizes"; }

echo "The document the imported keys sign" >"$work/doc.txt"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"

# RSA: openssl's key as a PRIVATEKEYBLOB into container 2.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null
openssl rsa -in "$work/rsa.pem" -outform MSBLOB -out "$work/rsa.blob" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa.pub"
run import 2 "$work/rsa.blob" --key-spec 1 --pin 123456 || fail "the RSA blob was not imported"
run sign 2 "$work/doc.txt" --key-spec 1 --pin 123456 --out "$work/rsa.sig" || fail "the imported RSA key did not sign"
openssl pkeyutl -verify -pubin -inkey "$work/rsa.pub" -in "$work/doc.sha256" -sigfile "$work/rsa.sig" \
  -pkeyopt digest:sha256 >/dev/null || fail "openssl does not accept the imported RSA key's signature"
run container-info 2 --out "$work/rsa.pubblob" || fail "no container information of the RSA key"
openssl rsa -pubin -inform MSBLOB -in "$work/rsa.pubblob" -text -noout >"$work/rsa.pubblob.txt" 2>&1 ||
  { cat "$work/rsa.pubblob.txt"; fail "openssl does not read the container's public blob"; }
[[ "$(openssl rsa -pubin -inform MSBLOB -in "$work/rsa.pubblob" -noout -modulus 2>/dev/null)" == \
   "$(openssl rsa -in "$work/rsa.pem" -noout -modulus 2>/dev/null)" ]] ||
  fail "the container's public blob has another modulus"

# EC: the same P-256 key as a BCRYPT_ECCPRIVATE_BLOB ("ECS2", coordinate length, X, Y, d) into container 3.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl pkey -in "$work/ec.pem" -pubout -out "$work/ec.pub"
openssl ec -in "$work/ec.pem" -text -noout 2>/dev/null | python3 -c '
import re, struct, sys
text = sys.stdin.read()
def field(name, stop):
    body = text.split(name + ":", 1)[1].split(stop, 1)[0]
    return bytes.fromhex(re.sub(r"[^0-9a-fA-F]", "", body))
d = field("priv", "pub:")[-32:].rjust(32, b"\0")
point = field("pub", "ASN1 OID")
assert len(point) == 65 and point[0] == 4
sys.stdout.buffer.write(struct.pack("<II", 0x32534345, 32) + point[1:] + d)
' >"$work/ec.blob"
[[ $(stat -c %s "$work/ec.blob") -eq 104 ]] || fail "no CNG blob of the EC key"
run import 3 "$work/ec.blob" --key-spec 3 --pin 123456 || fail "the EC blob was not imported"
run sign 3 "$work/doc.txt" --key-spec 3 --pin 123456 --out "$work/ec.sig" || fail "the imported EC key did not sign"
openssl dgst -sha256 -verify "$work/ec.pub" -signature "$work/ec.sig" "$work/doc.txt" >/dev/null ||
  fail "openssl does not accept the imported EC key's signature"
run container-info 3 --out "$work/ec.pubblob" 2>"$work/ec.info" || { cat "$work/ec.info"; fail "no container information of the EC key"; }
grep -q '^container 03: signature key of 256 bits$' "$work/ec.info" || { cat "$work/ec.info"; fail "the EC container's blob"; }
# The CNG public blob: "ECS1", 32, then the point's X and Y.
python3 - "$work/ec.pubblob" "$work/ec.blob" <<'PY' || fail "the EC container's public blob is not the key's"
import sys
public, private = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
assert public[:8] == bytes.fromhex("4543533120000000"), public[:8].hex()
assert public[8:] == private[8:72]
PY

# A later process numbers the containers alike and shows both new keys beside the card's own.
run main-job >"$work/tour.txt" 2>&1 || { cat "$work/tour.txt"; fail "the main job failed after the imports"; }
for line in '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$' \
            '^container 02: key-exchange key of 2048 bits$' '^container 03: signature key of 256 bits$'; do
  grep -q "$line" "$work/tour.txt" || { cat "$work/tour.txt"; fail "no line $line"; }
done
# The imported RSA key still signs there.
run sign 2 "$work/doc.txt" --key-spec 1 --pin 123456 --out "$work/rsa2.sig" || fail "the RSA key did not sign again"
openssl pkeyutl -verify -pubin -inkey "$work/rsa.pub" -in "$work/doc.sha256" -sigfile "$work/rsa2.sig" \
  -pkeyopt digest:sha256 >/dev/null || fail "the second RSA signature does not verify"
# The EC container deleted: its keys leave the card, the RSA container and the card's own keys stay.
run delete 3 --pin 123456 || fail "the EC container was not deleted"
run main-job >"$work/after.txt" 2>&1 || { cat "$work/after.txt"; fail "the main job failed after the deletion"; }
grep -q '^container 03: ' "$work/after.txt" && fail "the deleted container is still listed"
for line in '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$' \
            '^container 02: key-exchange key of 2048 bits$'; do
  grep -q "$line" "$work/after.txt" || { cat "$work/after.txt"; fail "no line $line after the deletion"; }
done
if run sign 3 "$work/doc.txt" --key-spec 3 --pin 123456 --out "$work/gone.sig" 2>/dev/null; then
  fail "the deleted key still signs"
fi
run sign 2 "$work/doc.txt" --key-spec 1 --pin 123456 --out "$work/rsa3.sig" || fail "the RSA key did not sign after the deletion"
openssl pkeyutl -verify -pubin -inkey "$work/rsa.pub" -in "$work/doc.sha256" -sigfile "$work/rsa3.sig" \
  -pkeyopt digest:sha256 >/dev/null || fail "the RSA signature after the deletion does not verify"
# Key pairs generated on the card, each in the container after the last (a container's number is its key's place on
# the card): the container's public blob, read by openssl, checks the card's signatures.
run generate 3 --key-spec 2 --key-size 2048 --pin 123456 || fail "no RSA key pair generated"
run container-info 3 --out "$work/gen-rsa.pubblob" 2>"$work/gen-rsa.info" || { cat "$work/gen-rsa.info"; fail "no public blob of the generated RSA key"; }
grep -q '^container 03: signature key of 2048 bits$' "$work/gen-rsa.info" || { cat "$work/gen-rsa.info"; fail "the generated RSA container's blob"; }
openssl rsa -pubin -inform MSBLOB -in "$work/gen-rsa.pubblob" -pubout -out "$work/gen-rsa.pub" 2>/dev/null ||
  fail "openssl does not read the generated RSA key's blob"
run sign 3 "$work/doc.txt" --key-spec 2 --pin 123456 --out "$work/gen-rsa.sig" || fail "the generated RSA key did not sign"
openssl pkeyutl -verify -pubin -inkey "$work/gen-rsa.pub" -in "$work/doc.sha256" -sigfile "$work/gen-rsa.sig" \
  -pkeyopt digest:sha256 >/dev/null || fail "openssl does not accept the generated RSA key's signature"
run generate 4 --key-spec 3 --pin 123456 || fail "no EC key pair generated"
run container-info 4 --out "$work/gen-ec.pubblob" 2>/dev/null || fail "no public blob of the generated EC key"
python3 - "$work/gen-ec.pubblob" "$work/gen-ec.der" <<'PY' || fail "the generated EC key's blob is no P-256 public blob"
import sys
blob = open(sys.argv[1], "rb").read()
assert blob[:8] == bytes.fromhex("4543533120000000") and len(blob) == 72, blob.hex()
prefix = bytes.fromhex("3059301306072A8648CE3D020106082A8648CE3D030107034200")
open(sys.argv[2], "wb").write(prefix + b"\x04" + blob[8:])
PY
openssl pkey -pubin -inform DER -in "$work/gen-ec.der" -out "$work/gen-ec.pub" || fail "the generated point is not on P-256"
run sign 4 "$work/doc.txt" --key-spec 3 --pin 123456 --out "$work/gen-ec.sig" || fail "the generated EC key did not sign"
openssl dgst -sha256 -verify "$work/gen-ec.pub" -signature "$work/gen-ec.sig" "$work/doc.txt" >/dev/null ||
  fail "openssl does not accept the generated EC key's signature"
echo "varesk keys over PC/SC as expected"
