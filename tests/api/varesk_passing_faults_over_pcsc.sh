#!/usr/bin/env bash
# A card that answers one command wrongly, once, while it stays in the reader: the process that meets the spoilt
# answer may show less (or fail), but what it leaves in the shared cache never reaches the next processes of the
# same insertion. For each case of the table, process 1 meets the spoilt answer, then processes 2 and 3 show the
# card byte for byte as a clean run does (openssl reads their certificates). The simulator reads its spoil rules
# from a file before each command: the rules are written for process 1 and emptied after it, while the card stays
# in; between cases the card is taken out and put back, a new insertion with a cache of its own.
# Usage: varesk_passing_faults_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
own_keyring "$@"
card_test "passing faults over PC/SC"
log_everything "$work"
run() { timeout 120 "$host" --library "$library" --reader "$reader" "$@"; }

bash "$make_varesk" "$work/card" >/dev/null
python3 - "$work/card/scenario.json" "$work/run.json" "$work/spoil.json" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["spoilFile"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
: >"$work/spoil.json"
insert() { card_in "$cardsim" "$work/run.json" "$work/cardsim.log" || fail "no card in $reader"; }

# The main job's output, and each certificate file it shows read by openssl.
job() {
  local name="$1"
  run main-job >"$work/$name.txt" 2>&1 || return 1
}
certificates_read() {
  local name="$1" line hex count=0
  while IFS= read -r line; do
    count=$((count + 1))
    hex="${line##*: }"
    python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$hex" >"$work/cert.der"
    openssl x509 -inform DER -in "$work/cert.der" -noout 2>/dev/null || fail "$name: openssl cannot read ${line%%:*}"
  done < <(grep -E '^mscp/k(xc|sc)[0-9]+ \(' "$work/$name.txt")
  (( count == 2 )) || fail "$name: $count certificates shown, not the card's two"
}

insert
job clean || { cat "$work/clean.txt"; fail "the clean main job failed"; }
job clean-warm || { cat "$work/clean-warm.txt"; fail "the warm clean main job failed"; }
cmp -s "$work/clean.txt" "$work/clean-warm.txt" || {
  diff "$work/clean.txt" "$work/clean-warm.txt" | cut -c1-160 | head -20
  fail "a clean run and a warm one differ"
}
grep -qE '^mscp/kxc00 \(' "$work/clean.txt" || fail "the clean run shows no certificate"
certificates_read clean
card_out

# NAME|RULES: the spoil rules (a JSON array, the simulator's spoilAnswers form) that process 1 meets once.
cases=(
  # A directory the card's EF.OD names answers as missing when selected.
  'prkdf-select-missing|[{"command": "00A4020402440200", "answer": "6A82"}]'
  'cdf-select-missing|[{"command": "00A4020402440400", "answer": "6A82"}]'
  # An error status, or data followed by one, where the card holds the file.
  'odf-error|[{"file": "3F00/5015/5031", "command": "00B0", "answer": "6F00"}]'
  'cdf-data-and-error|[{"file": "3F00/5015/4404", "command": "00B0", "answer": "A0286581"}]'
  # EF.DIR garbage, and one whose first element claims a huge length.
  'efdir-garbage|[{"file": "3F00/2F00", "command": "00B0", "answer": "FFFFFFFF9000"}]'
  'efdir-huge|[{"file": "3F00/2F00", "command": "00B0", "answer": "6184FFFFFFF04F10A0000000770108009000"}]'
  # One spoilt answer while the profile loads: the token information, the file-system description.
  'ciainfo-error|[{"file": "3F00/5015/5032", "command": "00B0", "answer": "6F00"}]'
  'fsdesc-error|[{"file": "3F00/5015/FF00", "command": "00B0", "answer": "6581"}]'
  'aodf-error|[{"file": "3F00/5015/4401", "command": "00B0", "answer": "6F00"}]'
  # The file-system description, which no directory of the card says is absent, answering as missing.
  'fsdesc-select-missing|[{"command": "00A4020402FF00", "answer": "6A82"}]'
  # A certificate file whose first READ BINARY answers 18 bytes of something else with 9000.
  'certificate-short|[{"file": "3F00/5015/4301", "command": "00B0", "answer": "308203003082020AA003020102020101309000"}]'
  # The chip serial number's first READ BINARY answering 4 bytes of something else: glued to the rest of the
  # file it reads as a whole element, of another serial number.
  'serial-short|[{"file": "3F00/D003", "command": "00B0", "answer": "5A0804009000"}]'
  # The kinds the cache-faults test has passed since it began (there with the card put in afresh).
  'prkdf-garbage|[{"file": "3F00/5015/4402", "command": "00B0", "answer": "3082FFFF0102039000"}]'
  'cardid-garbage|[{"file": "3F00/5015/A013", "command": "00B0", "answer": "3082FFFF9000"}]'
  'fsdesc-select-error|[{"command": "00A4020402FF00", "answer": "6F00"}]'
  'serial-garbage|[{"file": "3F00/D003", "command": "00B0", "answer": "5A1001029000"}]'
  'pukdf-garbage|[{"file": "3F00/5015/4403", "command": "00B0", "answer": "A0FF9000"}]'
  'cdf-garbage|[{"file": "3F00/5015/4404", "command": "00B0", "answer": "3003020100A0039000"}]'
  'cardcf-error|[{"file": "3F00/5015/A012", "command": "00B0", "answer": "6F00"}]'
  'certificate-error|[{"file": "3F00/5015/4301", "command": "00B0", "answer": "6F00"}]'
)
failed=0
for entry in "${cases[@]}"; do
  name="${entry%%|*}"; rules="${entry#*|}"
  # TESSEL_FAULT_CASES (a regular expression) runs only the cases it matches.
  [[ "$name" =~ ${TESSEL_FAULT_CASES:-.} ]] || continue
  insert
  printf '%s' "$rules" >"$work/spoil.json"
  job "$name-1" || true
  : >"$work/spoil.json"
  for n in 2 3; do
    if ! job "$name-$n"; then
      echo "$name: process $n failed: $(tail -n 3 "$work/$name-$n.txt" | tr '\n' ' ')"
      failed=1
      continue
    fi
    if ! cmp -s "$work/clean.txt" "$work/$name-$n.txt"; then
      echo "$name: process $n differs from a clean run:"
      diff "$work/clean.txt" "$work/$name-$n.txt" | cut -c1-160 | head -8 || true
      failed=1
      continue
    fi
    certificates_read "$name-$n"
  done
  card_out
done
(( failed == 0 )) || fail "later processes of an insertion kept a passing fault"
echo "passing faults over PC/SC as expected"
