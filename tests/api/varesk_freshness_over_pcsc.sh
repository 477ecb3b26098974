#!/usr/bin/env bash
# The card's freshness check (CheckCardModification on) on the simulated Varesk card, through the real library and
# real PC/SC. A second process finds the card unchanged and takes everything from the shared cache: it reads the
# card's last-update file and nothing else. When another card takes the reader's place with a later last-update
# time and another certificate, the next process drops what the cache held for the reader and shows the new
# certificate; the process after it again reads only the last-update file.
# Usage: varesk_freshness_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
work="$(mktemp -d)"
sim=""
stop_card() { [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; sim=""; }
trap 'stop_card; rm -rf "$work"' EXIT
fail() { echo "varesk freshness over PC/SC: $*" >&2; exit 1; }
chmod 700 "$work"
mkdir -p -m 700 "$work/appdata/Corvane/TesselClassic"
export TESSEL_COMMON_APPDATA="$work/appdata"
cat >"$work/appdata/Corvane/TesselClassic/tessel.cfg" <<XML
<Settings>
  <Property Name="CheckCardModification">TRUE</Property>
</Settings>
XML
chmod 600 "$work/appdata/Corvane/TesselClassic/tessel.cfg"
bash "$make_varesk" "$work/card" >/dev/null
reader="Virtual PCD 00 00"

# start_card NAME TIME [CERTIFICATE]: the card with its last-update file holding TIME (and another RSA
# certificate), its commands logged to NAME.log.
start_card() {
  python3 - "$work/card/scenario.json" "$work/$1.json" "$work/$1.log" "$2" "${3:-}" <<'PY'
import json, ssl, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
scenario["files"].append({"path": "3F00/5015/DA7E", "type": "EF", "data": sys.argv[4].encode().hex().upper()})
if sys.argv[5]:
    der = ssl.PEM_cert_to_DER_cert(open(sys.argv[5]).read())
    for f in scenario["files"]:
        if f["path"] == "3F00/5015/4301":
            f["data"] = der.hex().upper()
json.dump(scenario, open(sys.argv[2], "w"))
PY
  "$cardsim" --scenario "$work/$1.json" >"$work/cardsim-$1.log" 2>&1 &
  sim=$!
  wait_for_card "$host" "$reader" || fail "no card in $reader"
}
run() { timeout 60 "$host" --library "$library" --reader "$reader" "$@"; }
lines() { [[ -f "$1" ]] && wc -l <"$1" || echo 0; }
der_of() { openssl x509 -in "$1" -outform DER | od -An -tx1 | tr -d ' \n'; }
# shows CERTIFICATE OUTPUT: one of the certificates printed is that one.
shows() {
  local want found=1
  want="$(der_of "$1")"
  awk -v dir="$work" '/BEGIN CERTIFICATE/ {n++; f=sprintf("%s/shown%02d.pem", dir, n)} f {print > f} /END CERTIFICATE/ {f=""}' "$2"
  for cert in "$work"/shown*.pem; do
    [[ -f "$cert" && "$(der_of "$cert")" == "$want" ]] && found=0
  done
  rm -f "$work"/shown*.pem
  return $found
}
# only_freshness_check LOG FROM: from line FROM on, the card read its last-update file and no other.
only_freshness_check() {
  local commands
  commands="$(tail -n +"$2" "$1")"
  [[ "$(grep -ci '^00B0' <<<"$commands")" -eq 1 ]] || { echo "$commands"; return 1; }
  grep -qi '^00A4020[0-9A-F]02DA7E' <<<"$commands" || { echo "$commands"; return 1; }
  # Nothing selected but the way to that file.
  if grep -i '^00A4' <<<"$commands" | grep -vi -e '^00A4020[0-9A-F]02DA7E' -e '^00A4040C10A000000077010800070000FE00000100' \
       -e '^00A40[08]0C02' | grep -q .; then
    echo "$commands"
    return 1
  fi
}

start_card first 20261227080000Z
run main-job >"$work/cold.txt" 2>&1 || { cat "$work/cold.txt"; fail "main job failed"; }
before=$(lines "$work/first.log")
run main-job >"$work/warm.txt" 2>&1 || { cat "$work/warm.txt"; fail "warm main job failed"; }
only_freshness_check "$work/first.log" "$((before + 1))" || fail "an unchanged card was read beyond its freshness check"
warm=$(( $(lines "$work/first.log") - before ))
diff <(grep -v '^reader\|^atr' "$work/cold.txt" | sort) <(grep -v '^reader\|^atr' "$work/warm.txt" | sort) ||
  fail "the warm tour differs from the cold one"
shows "$work/card/rsa.crt" "$work/warm.txt" || fail "the card's RSA certificate is not shown"
stop_card

# Another card in the same reader: a later last-update time and another certificate for the RSA key's place.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/other.pem" 2>/dev/null
openssl req -new -key "$work/other.pem" -subj "/CN=Tessel other user" -out "$work/other.csr" 2>/dev/null
openssl x509 -req -in "$work/other.csr" -CA "$work/card/ca.crt" -CAkey "$work/card/ca.pem" -CAcreateserial \
  -days 30 -out "$work/other.crt" 2>/dev/null
start_card second 20261227090000Z "$work/other.crt"
run main-job >"$work/changed.txt" 2>&1 || { cat "$work/changed.txt"; fail "main job on the changed card failed"; }
shows "$work/other.crt" "$work/changed.txt" || fail "the changed card's certificate is not shown: the cache was kept"
shows "$work/card/rsa.crt" "$work/changed.txt" && fail "the first card's certificate is still shown"
before=$(lines "$work/second.log")
run main-job >"$work/rewarm.txt" 2>&1 || { cat "$work/rewarm.txt"; fail "warm main job on the changed card failed"; }
only_freshness_check "$work/second.log" "$((before + 1))" || fail "the changed card was read again beyond its freshness check"
shows "$work/other.crt" "$work/rewarm.txt" || fail "the warm process does not show the changed card's certificate"
echo "varesk freshness over PC/SC as expected (warm: $warm commands)"
