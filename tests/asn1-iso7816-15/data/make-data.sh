#!/bin/sh
# Builds the directory-file test data from the genconf sources with the openssl command line,
# an encoder independent of ours. Each .hex file holds one file's content as hexadecimal text.
# Run from this folder after changing a .cnf file; the .hex files are kept in the repository.
set -e
gen() { openssl asn1parse -genconf "$1" -noout -out /dev/stdout | od -An -v -tx1 | tr -d ' \n'; }
out() { printf '%s\n' "$2" > "$1"; }
out efdir.hex "$(gen efdir.cnf)"
odf="$(gen odf-prkdf.cnf)$(gen odf-pukdf.cnf)$(gen odf-cdf.cnf)$(gen odf-dodf.cnf)$(gen odf-aodf.cnf)"
out odf.hex "$odf"
# The same object directory in a file larger than its content: the rest is FF.
out odf-padded.hex "${odf}ffffffffffffffffffffffffffffffff"
out ciainfo.hex "$(gen ciainfo.cnf)"
out prkdf.hex "$(gen prkdf-rsa.cnf)$(gen prkdf-ec.cnf)"
out pukdf.hex "$(gen pukdf-rsa.cnf)"
out cdf.hex "$(gen cdf-x509.cnf)0000$(gen cdf-x509-direct.cnf)ffff"
out aodf.hex "$(gen aodf-pin.cnf)$(gen aodf-puk.cnf)"
out dodf.hex "$(gen dodf-opaque.cnf)"
# The fuzz target's corpus: the same files in binary form.
for f in *.hex; do xxd -r -p "$f" > "../corpus/fuzz_asn1_iso7816_15_directory/${f%.hex}.der"; done
