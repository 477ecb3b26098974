#!/usr/bin/env bash
# Personalises the simulated IAS-ECC card: openssl makes the card's keys, a certificate and the keys that the tests
# import, and this script writes the scenarios of an IAS-ECC card and of a Kalm card (chosen by its ATR) around them.
# Usage: make-ias-scenario.sh DIR   (writes DIR/ias.json, DIR/kalm.json and the PEM and DER files beside them)
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out card-rsa.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out card-ec.pem 2>/dev/null
openssl req -new -x509 -key card-rsa.pem -subj "/CN=Tessel IAS test card" -days 30 -outform DER -out card-rsa.der \
  2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out import-rsa.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out import-ec.pem 2>/dev/null
cert="$(od -An -v -tx1 card-rsa.der | tr -d ' \n')"

scenario() {  # historical bytes, file
  cat >"$2" <<JSON
{
  "protocol": "T=1",
  "historical": "$1",
  "files": [
    {"path": "3F00/5015", "type": "DF", "aid": "E828BD080FA000000167455349474E"},
    {"path": "3F00/5015/C001", "type": "EF", "data": "$cert"}
  ],
  "ias": {
    "keys": [{"id": "01", "pem": "$dir/card-rsa.pem"}, {"id": "02", "pem": "$dir/card-ec.pem"}],
    "pins": [{"ref": "01", "limit": 3, "tries": 3}]
  }
}
JSON
}
scenario "54657373656C494153" ias.json   # "TesselIAS"
scenario "4B616C6D54657373656C" kalm.json  # "KalmTessel"
