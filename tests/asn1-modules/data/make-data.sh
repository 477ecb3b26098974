#!/bin/sh
# Makes the openssl fixtures of the module tests (run by hand; the outputs are kept in the
# repository so that the tests need no fresh keys): explicit EC parameters, X9.42 DH parameters, a
# certificate whose subjectAltName holds every kind of general name, and a version 2 CRL.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl ecparam -name brainpoolP256r1 -param_enc explicit -out ec-explicit-bp256.pem
openssl ecparam -name prime256v1 -param_enc explicit -no_seed -out ec-explicit-p256-noseed.pem
openssl genpkey -genparam -algorithm DHX -pkeyopt dh_rfc5114:2 -out dhx-rfc5114-2.pem

cat >"$tmp/ext.cnf" <<'CNF'
[leaf]
subjectAltName = @alt
[alt]
email.1 = holder@example.test
DNS.1 = card.example.test
URI.1 = https://example.test/card?id=1
IP.1 = 192.0.2.7
IP.2 = 2001:db8::7
RID.1 = 1.3.6.1.4.1.99999.7
dirName.1 = dir
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:holder@example.test
[dir]
C = FI
O = Tessel Test
CN = Directory Name
[ca]
dir = CADIR
database = $dir/index.txt
crlnumber = $dir/crlnumber
default_md = sha256
default_crl_days = 30
[crlext]
authorityKeyIdentifier = keyid:always
CNF
sed -i "s#CADIR#$tmp#" "$tmp/ext.cnf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" \
    -sha256 -days 3650 -subj "/C=FI/O=Tessel Test/CN=Tessel SAN Test" -set_serial 5 \
    -extensions leaf -config "$tmp/ext.cnf" -out san-cert.pem
# A CRL with two revoked serials (one with a reason code) and CRL extensions.
printf 'R\t301231000000Z\t250101000000Z\t0A\tunknown\t/CN=a\n' >"$tmp/index.txt"
printf 'R\t301231000000Z\t250102000000Z,keyCompromise\t0B\tunknown\t/CN=b\n' >>"$tmp/index.txt"
echo 1000 >"$tmp/crlnumber"
openssl ca -gencrl -config "$tmp/ext.cnf" -name ca -keyfile "$tmp/ca.key" -cert san-cert.pem \
    -crlexts crlext -out crl-v2.pem
