#!/usr/bin/env bash
# Makes the simulated Varesk card in OUTPUT_DIR: fresh RSA and EC key pairs with certificates issued by a
# small test CA (all by openssl), the PKCS#15 application with its directory files, the family's ATR, the
# user PIN, the PUK, the signature PIN and the CAN of PACE, and the family's IAS-ECC commands (key SDOs written,
# key pairs generated, files created and deleted). Writes scenario.json (for tessel-cardsim) and
# expected.json (what a reader of the card must find) beside the keys and certificates. --ecdh adds a P-256
# key for key agreement (ecdh.pem, ecdh.crt) under the user PIN.
# --admin-key HEX adds an administrator key of triple DES, answered by challenge and response.
# --pace-required makes a card that answers in clear only SELECT, the reading of EF.CardAccess and PACE.
# --extension CERT:EXT adds an X.509 extension (an openssl extension line) to the rsa, ec or ecdh certificate.
# --more-keys N adds N key pairs with certificates under the user PIN (RSA and P-256 in turn).
# Usage: make-varesk.sh OUTPUT_DIR [CAN] [--ecdh] [--admin-key HEX] [--pace-required] [--extension CERT:EXT] [--more-keys N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[[ $# -ge 1 ]] || { echo "usage: $0 OUTPUT_DIR [CAN] [--ecdh] [--admin-key HEX] [--pace-required] [--extension CERT:EXT] [--more-keys N]" >&2; exit 2; }
exec python3 "$here/../../pkcs15/personalise.py" --edition varesk --can "${2:-123456}" "${@:3}" "$1"
