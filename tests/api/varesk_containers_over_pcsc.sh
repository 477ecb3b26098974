#!/usr/bin/env bash
# Container properties and the host's container names on the simulated Varesk card, through the real library and
# real PC/SC. The card's containers answer their PIN identifiers, and a card that associates no key with another
# says so. A container map written by the host with a new name for a container renames its private key, public
# key and certificate on the card after that name, as OpenSC's pkcs15-tool reads the card, and a second process
# finds the new name and signs with the container's key. A card that refuses one of the directory writes leaves
# all three objects, the shared cache and the container map as they were, and the write reports the failure.
# Usage: varesk_containers_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
work="$(mktemp -d)"
sim=""
stop_card() { [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; sim=""; }
trap 'stop_card; rm -rf "$work"' EXIT
fail() { echo "varesk containers over PC/SC: $*" >&2; exit 1; }
bash "$make_varesk" "$work/card" >/dev/null

# start_card PORT READER [FAILING_WRITE]: the card in vpcd's reader of that port (the Nth UPDATE BINARY refused).
start_card() {
  python3 - "$work/card/scenario.json" "$work/scenario-$1.json" "${3:-0}" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
# The key and certificate directories leave room for longer entries, as a personalised card's do.
for f in scenario["files"]:
    if f["path"].split("/")[-1] in ("4402", "4403", "4404"):
        f["size"], f["fill"] = 1024, "00"
if int(sys.argv[3]):
    scenario["failUpdateBinary"] = {"nth": int(sys.argv[3]), "sw": "6581"}
json.dump(scenario, open(sys.argv[2], "w"))
PY
  "$cardsim" --scenario "$work/scenario-$1.json" --port "$1" >"$work/cardsim-$1.log" 2>&1 &
  sim=$!
  wait_for_card "$host" "$2" || fail "no card in $2"
}
run() { timeout 60 "$host" --library "$library" --reader "$reader" "$@"; }
# The container map file's body (hex) as the library shows it.
cmapfile() { run cat mscp/cmapfile | sed -n 's/^mscp\/cmapfile ([0-9]* bytes): //p'; }
# rename HEX INDEX NAME: the container map with another name (GUID field, 40 UTF-16 characters) for one record.
rename() {
  python3 - "$@" <<'PY'
import sys
body, index, name = bytearray.fromhex(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
field = name.encode("utf-16-le").ljust(80, b"\0")
body[86 * index:86 * index + 80] = field
print(body.hex().upper())
PY
}
# The first record's name in a container map.
first_name() {
  python3 -c 'import sys; b = bytes.fromhex(sys.argv[1]); print(b[:80].decode("utf-16-le").split("\0")[0])' "$1"
}
# ids KIND: the IDs of the card's objects of a kind (keys, public-keys, certificates) as OpenSC reads them.
ids() {
  OPENSC_CONF="$work/opensc.conf" pkcs15-tool --no-cache --reader "$reader" --list-"$1" 2>/dev/null |
    sed -n 's/^[[:space:]]*ID[[:space:]]*: *//p' | sort
}
# OpenSC reads the family's card with its PKCS #15 emulation of no particular card.
printf 'app default {\n  enable_default_driver = true;\n}\n' >"$work/opensc.conf"
guid="{5d3c6a1e-8f2b-4c7d-9e0a-1b2c3d4e5f60}"
guid_hex="$(printf '%s' "$guid" | od -An -tx1 | tr -d ' \n')"
echo "The document the renamed key signs" >"$work/doc.txt"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl x509 -in "$work/card/rsa.crt" -noout -pubkey >"$work/rsa.pub"

reader="Virtual PCD 00 00"
start_card 35963 "$reader" 11
run main-job >"$work/cold.txt" 2>&1 || { cat "$work/cold.txt"; fail "main job failed"; }

# Container properties: the user PIN guards the RSA key, the signature PIN (4) the EC key; the card associates
# no key-agreement key with either.
for row in "0:PIN Identifier: 1" "1:PIN Identifier: 4"; do
  out="$(run container-property "${row%%:*}" "PIN Identifier")" || fail "no PIN identifier of container ${row%%:*}"
  [[ "$out" == "${row#*:}" ]] || fail "container ${row%%:*}: '$out', expected '${row#*:}'"
done
if run container-property 0 "Associated ECDH Key" 2>"$work/ecdh.txt"; then
  fail "the card has no associated key, yet one was reported"
fi
grep -q SCARD_E_INVALID_PARAMETER "$work/ecdh.txt" || { cat "$work/ecdh.txt"; fail "another error for no associated key"; }

# renamed: OpenSC finds the RSA key's private key, public key and certificate under the new id, the EC ones
# under theirs; a second process shows the host's name for container 0 and signs with its key, which openssl checks.
renamed() {
  for kind in keys public-keys certificates; do
    ids "$kind" | grep -qx "$guid_hex" || { ids "$kind"; fail "the card's $kind do not carry the new id"; }
    ids "$kind" | grep -qx a1 && { ids "$kind"; fail "a $kind object keeps the old id"; }
    ids "$kind" | grep -qx a2 || { ids "$kind"; fail "the EC $kind object lost its id"; }
  done
  [[ "$(first_name "$(cmapfile)")" == "$guid" ]] || fail "a second process sees another name for container 0"
  signs
}
# unchanged MAP: every object keeps its id and the container map is MAP, and the key still signs.
unchanged() {
  for kind in keys public-keys certificates; do
    ids "$kind" | grep -qx "$guid_hex" && { ids "$kind"; fail "a $kind object carries the new id after the failure"; }
    ids "$kind" | grep -qx a1 || { ids "$kind"; fail "a $kind object lost its id after the failure"; }
  done
  [[ "$(cmapfile)" == "$1" ]] || fail "the container map changed after the failure"
  signs
}
signs() {
  run sign 0 "$work/doc.txt" --pin 123456 --key-spec 1 --out "$work/doc.sig" || fail "container 0 did not sign"
  openssl pkeyutl -verify -pubin -inkey "$work/rsa.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
    -pkeyopt digest:sha256 >/dev/null || fail "openssl does not accept the signature of container 0"
  rm -f "$work/doc.sig"
}

# The first card: before, the RSA objects share id A1, the EC ones A2 (the CA certificate C0). The longer id changes
# the private keys' directory in one command, the public keys' in nine (the copy of its entries, the end marker,
# the new bytes, their first two, the copy cleared) and the certificates' in one: the card refuses the 11th, the
# certificates' directory's, after both key directories took the new id. The write is refused and nothing changes;
# the same write once more renames all three objects.
[[ "$(ids keys | tr '\n' ' ')" == "a1 a2 " ]] || { ids keys; fail "OpenSC finds other private keys"; }
before="$(cmapfile)"
[[ -n "$before" ]] || fail "no container map"
if run write mscp/cmapfile "$(rename "$before" 0 "$guid")" --pin 123456 2>"$work/refused.txt"; then
  fail "a container map the card could not follow was taken as written"
fi
unchanged "$before"
run write mscp/cmapfile "$(rename "$before" 0 "$guid")" --pin 123456 || fail "the container map was not written"
renamed
stop_card

# The second card refuses the 7th command, in the middle of the public keys' directory.
reader="Virtual PCD 00 01"
start_card 35964 "$reader" 7
run main-job >"$work/cold2.txt" 2>&1 || { cat "$work/cold2.txt"; fail "main job failed on the second card"; }
before="$(cmapfile)"
if run write mscp/cmapfile "$(rename "$before" 0 "$guid")" --pin 123456 2>"$work/refused.txt"; then
  fail "a container map the card could not follow was taken as written"
fi
unchanged "$before"
run write mscp/cmapfile "$(rename "$before" 0 "$guid")" --pin 123456 || fail "the container map was not written"
renamed
echo "varesk containers over PC/SC as expected"
