#!/usr/bin/env bash
# The real library and the simulated Varesk card through real PC/SC: the host program acquires the card and
# reads its minidriver files; every certificate it prints is verified by openssl against the card's test CA and
# msroots reads as a certificates-only PKCS #7. A second process reads the card data from the shared cache: it
# sends no more commands than the card's freshness check. Then PIN verification, RSA and ECDSA signatures and an
# RSA decryption by the card, each checked with openssl, and the PIN changed, blocked and unblocked with the PUK.
# Usage: varesk_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
work="$(mktemp -d)"
sim=""
trap '[[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; rm -rf "$work"' EXIT
bash "$make_varesk" "$work/card" >/dev/null
python3 - "$work/card/scenario.json" "$work/logged.json" "$work/commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
"$cardsim" --scenario "$work/logged.json" >"$work/cardsim.log" 2>&1 &
sim=$!
for _ in $(seq 1 100); do
  "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && break
  sleep 0.1
done
reader="Virtual PCD 00 00"
fail() { echo "varesk over PC/SC: $*" >&2; exit 1; }
commands() { [[ -f "$work/commands.log" ]] && wc -l <"$work/commands.log" || echo 0; }

# The cold acquisition: nothing in the shared cache yet.
"$host" --library "$library" --reader "$reader" main-job >"$work/cold.txt" 2>&1 || { cat "$work/cold.txt"; fail "main job failed"; }
cat "$work/cold.txt"
cold=$(commands)
for line in '^CardAcquireContext: negotiated version 7$' '^cardid (16 bytes): ' '^cardcf (6 bytes): ' \
            '^cardapps (8 bytes): 6D73637000000000$' '^mscp/cmapfile (1720 bytes): ' \
            '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$'; do
  grep -q "$line" "$work/cold.txt" || fail "no line $line"
done
# The card identifier is the card's own file (read raw), the cache file the edition's form of its own.
awk -v dir="$work" '/BEGIN CERTIFICATE/ {n++; f=sprintf("%s/cert%02d.pem", dir, n)} f {print > f} /END CERTIFICATE/ {f=""}' \
  "$work/cold.txt"
count=0
for cert in "$work"/cert*.pem; do
  [[ -f "$cert" ]] || continue
  openssl verify -CAfile "$work/card/ca.crt" "$cert" >/dev/null || fail "$cert not issued by the test CA"
  count=$((count + 1))
done
[[ $count -eq 2 ]] || fail "expected two certificates, found $count"
for name in rsa ec; do
  want="$(openssl x509 -in "$work/card/$name.crt" -outform DER | od -An -tx1 | tr -d ' \n')"
  found=0
  for cert in "$work"/cert*.pem; do
    [[ "$(openssl x509 -in "$cert" -outform DER | od -An -tx1 | tr -d ' \n')" == "$want" ]] && found=1
  done
  [[ $found -eq 1 ]] || fail "the $name certificate differs from the card's"
done
sed -n '/BEGIN PKCS7/,/END PKCS7/p' "$work/cold.txt" >"$work/msroots.pem"
openssl pkcs7 -in "$work/msroots.pem" -print_certs -noout | grep -q 'subject=CN *= *Tessel test CA' ||
  fail "msroots does not hold the test CA"
echo "cold acquisition and tour: $cold commands"
# No file is selected or read twice in the cold acquisition (one identifier in two directories is two files).
python3 "$(dirname "$0")/repeated_selections.py" "$work/commands.log" "$cold" ||
  fail "the cold acquisition selected or read a file twice"

# The warm acquisition: a second process finds the card data in the shared cache.
before=$(commands)
"$host" --library "$library" --reader "$reader" main-job >"$work/warm.txt" 2>&1 || { cat "$work/warm.txt"; fail "warm main job failed"; }
warm=$(( $(commands) - before ))
# Nothing is read from the card again: the files come from the shared cache.
if tail -n +"$((before + 1))" "$work/commands.log" | grep -qi '^00B0'; then
  tail -n +"$((before + 1))" "$work/commands.log"
  fail "the warm acquisition read the card's files again"
fi
# Nor does it look for the files that the cold one found missing: it selects nothing at all.
if tail -n +"$((before + 1))" "$work/commands.log" | grep -qi '^00A4'; then
  tail -n +"$((before + 1))" "$work/commands.log"
  fail "the warm acquisition selected files on the card"
fi
[[ $warm -lt $((cold / 2)) ]] || fail "the warm acquisition sent $warm commands (cold: $cold)"
echo "warm acquisition and tour: $warm commands"
# The same files with the same bodies (a directory may list them in another order).
diff <(grep -v '^reader\|^atr' "$work/cold.txt" | sort) <(grep -v '^reader\|^atr' "$work/warm.txt" | sort) ||
  fail "the warm tour differs from the cold one"

# A PIN verification, then a signature by the card's RSA key checked by openssl.
"$host" --library "$library" --reader "$reader" verify 1 --pin 123456 || fail "the user PIN was refused"
if "$host" --library "$library" --reader "$reader" verify 1 --pin 654321 2>"$work/wrong.txt"; then
  fail "a wrong PIN was accepted"
fi
grep -q SCARD_W_WRONG_CHV "$work/wrong.txt" || { cat "$work/wrong.txt"; fail "a wrong PIN gave another error"; }
"$host" --library "$library" --reader "$reader" verify 1 --pin 123456 >/dev/null || fail "the PIN's counter was not reset"
echo "The document the card signs" >"$work/doc.txt"
"$host" --library "$library" --reader "$reader" sign 0 "$work/doc.txt" --pin 123456 --key-spec 1 --out "$work/doc.sig" ||
  fail "the card did not sign"
openssl x509 -in "$work/card/rsa.crt" -noout -pubkey >"$work/card.pub"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
openssl pkeyutl -verify -pubin -inkey "$work/card.pub" -in "$work/doc.sha256" -sigfile "$work/doc.sig" \
  -pkeyopt digest:sha256 || fail "openssl does not accept the card's signature"
# The EC key signs under the signature PIN (PIN 4: the PUK is PIN 3), verified by openssl.
"$host" --library "$library" --reader "$reader" sign 1 "$work/doc.txt" --pin 654321 --pin-id 4 --key-spec 3 --out "$work/ec.sig" ||
  fail "the card's EC key did not sign"
openssl x509 -in "$work/card/ec.crt" -noout -pubkey >"$work/ec.pub"
openssl dgst -sha256 -verify "$work/ec.pub" -signature "$work/ec.sig" "$work/doc.txt" >/dev/null ||
  fail "openssl does not accept the card's ECDSA signature"
# The card decrypts what openssl encrypted for its RSA certificate.
echo "A secret for the card" >"$work/plain.txt"
openssl pkeyutl -encrypt -pubin -inkey "$work/card.pub" -in "$work/plain.txt" -out "$work/cipher.bin"
"$host" --library "$library" --reader "$reader" decrypt 0 "$work/cipher.bin" --padding pkcs1 --pin 123456 \
  --out "$work/decrypted.txt" || fail "the card did not decrypt"
cmp -s "$work/plain.txt" "$work/decrypted.txt" || fail "the card decrypted something else"
# The user PIN changed, blocked by wrong tries and unblocked with the PUK.
"$host" --library "$library" --reader "$reader" change 1 --pin 123456 --new-pin 246810 >/dev/null ||
  fail "the PIN was not changed"
"$host" --library "$library" --reader "$reader" verify 1 --pin 246810 >/dev/null || fail "the new PIN was refused"
for _ in 1 2 3; do "$host" --library "$library" --reader "$reader" verify 1 --pin 111111 2>/dev/null && fail "a wrong PIN passed"; done
if "$host" --library "$library" --reader "$reader" verify 1 --pin 246810 2>"$work/blocked.txt"; then
  fail "a blocked PIN was accepted"
fi
grep -q SCARD_W_CHV_BLOCKED "$work/blocked.txt" || { cat "$work/blocked.txt"; fail "a blocked PIN gave another error"; }
"$host" --library "$library" --reader "$reader" unblock 1 --puk 12345678 --by 3 --new-pin 135790 >/dev/null ||
  fail "the PUK did not unblock the PIN"
"$host" --library "$library" --reader "$reader" verify 1 --pin 135790 >/dev/null || fail "the unblocked PIN was refused"
# Processes that end right after their call end cleanly: the reader watcher's last PC/SC call is over before
# PC/SC's own library is unloaded at the process's end (a race that crashed some processes under load).
pins=(135790 246810)
for i in $(seq 0 59); do
  rc=0
  "$host" --library "$library" --reader "$reader" change 1 --pin "${pins[i % 2]}" --new-pin "${pins[1 - i % 2]}" \
    >/dev/null 2>&1 || rc=$?
  [[ $rc -eq 0 ]] || fail "process $i of a PIN change ended with $rc"
done
echo "varesk over PC/SC as expected (cold $cold commands, warm $warm)"
