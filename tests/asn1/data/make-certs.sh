#!/bin/sh
# Makes the certificate fixtures of the X.509 tests with the openssl command line (run by hand;
# the PEM files are kept in the repository so that the tests do not depend on fresh keys).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
subjectAltName = email:ca@example.test, DNS:ca.example.test
certificatePolicies = 1.3.6.1.4.1.99999.1
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, 1.3.6.1.4.1.311.20.2.2
subjectKeyIdentifier = hash
subjectAltName = otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test
CNF
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/rsa.key" -sha256 -days 3650 \
    -subj "/C=FI/O=Tessel Test/OU=Cards/CN=Tessel RSA Test CA/emailAddress=ca@example.test" \
    -extensions ca -config "$tmp/ext.cnf" -set_serial 0x00E1A5C0FFEE1234567890ABCDEF -out rsa-ca.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ec.key" -sha384 \
    -days 400 -subj "/C=FI/O=Tessel Test/CN=Tessel EC Test User+serialNumber=0042" \
    -extensions leaf -config "$tmp/ext.cnf" -set_serial 7 -out ec-leaf.pem
# A version 1 certificate with a GeneralizedTime validity end (after 2049).
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/v1.key" \
    -subj "/CN=Tessel v1" -out "$tmp/v1.csr"
openssl x509 -req -in "$tmp/v1.csr" -key "$tmp/v1.key" -days 36500 -set_serial 1 -out v1.pem
