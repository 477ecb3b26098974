#!/usr/bin/env bash
# The host program acquires a context through real PC/SC (pcscd, vpcd, the simulated card) with the
# scripted-card build of the library, and reads the files it publishes.
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; scenario="$4"
"$cardsim" --scenario "$scenario" &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && break
  sleep 0.1
done
out="$("$host" --library "$library" --reader "Virtual PCD 00 00" main-job 2>&1)"
echo "$out"
grep -q '^CardAcquireContext: negotiated version 7$' <<<"$out"
grep -q '^cardid (16 bytes): 11111111111111111111111111111111$' <<<"$out"
grep -q '^mscp/cmapfile$' <<<"$out"
grep -q '^cardcf: 6 bytes, access condition 1$' <<<"$out"
# The result alone on standard output, so that it can be piped; the way to the card only with --verbose,
# on standard error.
err="$(mktemp)"
result="$("$host" --library "$library" --reader "Virtual PCD 00 00" cat cardid 2>"$err")"
[[ "$result" == "cardid (16 bytes): 11111111111111111111111111111111" ]] || { echo "cat gave: $result"; exit 1; }
[[ ! -s "$err" ]] || { echo "cat wrote to standard error:"; cat "$err"; exit 1; }
result="$("$host" --verbose --library "$library" --reader "Virtual PCD 00 00" cat cardid 2>"$err")"
[[ "$result" == "cardid (16 bytes): 11111111111111111111111111111111" ]] || { echo "cat --verbose gave: $result"; exit 1; }
grep -q -x 'reader: Virtual PCD 00 00' "$err"
grep -q '^atr: [0-9A-F]*$' "$err"
grep -q -x 'CardAcquireContext: negotiated version 7' "$err"
rm -f "$err"
# An error names the PC/SC code.
err="$(mktemp)"
if "$host" --library "$library" --reader "Virtual PCD 00 00" cat mscp/secret 2>"$err"; then
  echo "a PIN-protected file was read without the PIN"; exit 1
fi
grep -q SCARD_W_SECURITY_VIOLATION "$err"
rm -f "$err"
echo "host over PC/SC as expected"
