#!/usr/bin/env bash
# A damaged, foreign or stalled shared cache, and a card that answers garbage once, through the real library and
# real PC/SC on the simulated Varesk card. None of them fails an acquisition or lasts beyond it: a reader segment
# cut to 100 bytes and one of another size are read as no cache (the fault logged); a process of another logon
# session (its own key ring, so its own cache key) reads the card where the values do not open; a card that once
# answers the private-key directory, the card-id file or the file-system description with garbage shows the right
# files to the next process; a lock holder that stalls for 60 s costs the first acquisition one time-out, not one
# per cache operation, and the later acquisitions (new processes) none.
# Usage: varesk_cache_faults_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK CACHE_PEER   (inside run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"; peer="$5"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
own_keyring "$@"
card_test "cache faults over PC/SC"
holder=""
at_exit() { [[ -z "$holder" ]] || kill "$holder" 2>/dev/null || true; }
log_everything "$work"
run() { timeout 120 "$host" --library "$library" --reader "$reader" "$@"; }
lines() { [[ -f "$work/commands.log" ]] && wc -l <"$work/commands.log" || echo 0; }

bash "$make_varesk" "$work/card" >/dev/null
# start_card [SPOIL_JSON]: a fresh insertion of the card, its commands logged, with the answers a spoil rule
# names given once as garbage.
start_card() {
  python3 - "$work/card/scenario.json" "$work/run.json" "$work/commands.log" "${1:-}" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
if sys.argv[4]:
    scenario["spoilAnswers"] = [json.loads(sys.argv[4])]
json.dump(scenario, open(sys.argv[2], "w"))
PY
  card_in "$cardsim" "$work/run.json" "$work/cardsim.log" || fail "no card in $reader"
}
rsa="$(der_hex "$work/card/rsa.crt")"; ec="$(der_hex "$work/card/ec.crt")"
# right NAME: the main job shows the card as it is: both containers, both certificates, the card's own cardid.
right() {
  run main-job >"$work/$1.txt" 2>&1 || { cat "$work/$1.txt"; fail "$1: the main job failed"; }
  for line in '^container 00: key-exchange key of 2048 bits$' '^container 01: signature key of 256 bits$' \
              "^mscp/kxc00 ([0-9]* bytes): $rsa$" "^mscp/ksc01 ([0-9]* bytes): $ec$" "^cardid (16 bytes): $cardid$"; do
    grep -q "$line" "$work/$1.txt" || { cat "$work/$1.txt"; fail "$1: no line ${line:0:50}"; }
  done
}
segment() { ls /dev/shm/tessel-shm.*Tessel_ReaderData_Virtual_PCD_00_00 2>/dev/null | head -n 1; }

start_card
run main-job >"$work/clean.txt" 2>&1 || { cat "$work/clean.txt"; fail "the clean main job failed"; }
cardid="$(sed -n 's/^cardid (16 bytes): //p' "$work/clean.txt")"
[[ -n "$cardid" ]] || fail "no cardid in the clean main job"
right clean-warm

# A reader segment cut short, then one of another size holding garbage: acquisitions go on from the card.
seg="$(segment)"
[[ -n "$seg" ]] || fail "no reader segment in /dev/shm"
truncate -s 100 "$seg"
right truncated
# What is left of the record either does not decode or no longer names the card: dropped either way, and logged.
grep -qhE "the segment holds no record that decodes|the reader's cache dropped" "$work"/logs/*.log ||
  fail "the cut segment is not logged"
head -c 12000000 /dev/urandom >"$seg"
right resized
right resized-warm

# A process of another logon session: its own key ring, so its own cache key; what this session sealed does not
# open there, and it reads the card instead. Then this session again.
from=$(( $(lines) + 1 ))
TESSEL_OWN_KEYRING=1 python3 "$here/own-keyring.py" bash -c "$(declare -f run right fail); $(declare -p host library reader rsa ec cardid work); right other-session"
tail -n +"$from" "$work/commands.log" | grep -qi '^00B0' || fail "the other session's process did not read the card"
grep -qhE "the value does not open; taken as absent|the reader's cache dropped" "$work"/logs/*.log ||
  fail "values that do not open are not logged"
right own-session
card_out

# Garbage once: the private-key directory, the card-id file, the file-system description's selection and the
# chip serial number. The process that met it may show less; the next one shows the card as it is.
for spoil in '{"file": "3F00/5015/4402", "command": "00B0", "answer": "3082FFFF0102039000"}' \
             '{"file": "3F00/5015/A013", "command": "00B0", "answer": "3082FFFF9000"}' \
             '{"command": "00A4020402FF00", "answer": "6F00"}' \
             '{"file": "3F00/D003", "command": "00B0", "answer": "5A1001029000"}'; do
  start_card "$spoil"
  run main-job >"$work/spoiled.txt" 2>&1 || true
  right "after-spoil"
  card_out
done

# A lock holder that stalls: the reader's cache mutex taken by another process, which is then stopped (SIGSTOP)
# for TESSEL_STALL_SECONDS (60 by default). The first acquisition and the calls on it wait one time-out (10 s) in
# all, and succeed from the card; that wait marks the holder stalled, so every later acquisition, each in a new
# process, waits for it no more until the stall ends. Once the holder is gone the cache is used again.
stall_seconds="${TESSEL_STALL_SECONDS:-60}"
without_cache() { cat "$work"/logs/*.log 2>/dev/null | grep -c 'this call goes on without the cache' || true; }
start_card
right before-stall
"$peer" 0 "$reader" hold 3600 >"$work/holder.txt" &
holder=$!
for _ in $(seq 1 100); do grep -q held "$work/holder.txt" 2>/dev/null && break; sleep 0.05; done
grep -q held "$work/holder.txt" || fail "the lock holder did not take the lock"
kill -STOP "$holder"
stopped=$(date +%s%N)
right stalled
elapsed=$(( ($(date +%s%N) - stopped) / 1000000 ))
echo "the first acquisition and its calls with a stalled lock holder: $elapsed ms"
(( elapsed >= 9000 )) || fail "the first acquisition took $elapsed ms: it did not meet the stalled holder"
(( elapsed < 15000 )) || fail "the stalled lock cost $elapsed ms: more than one time-out"
grep -qh 'not had within 10000 ms; this call goes on without the cache' "$work"/logs/*.log ||
  fail "the stall is not logged"
later=0
while (( $(date +%s%N) - stopped < stall_seconds * 1000000000 )); do
  start=$(date +%s%N)
  right "stalled-$later"
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  (( elapsed < 5000 )) || fail "acquisition $later after the first took $elapsed ms: it waited for the stalled holder"
  later=$((later + 1))
  sleep 2  # spread over the stall, not a synchronisation
done
echo "$later later acquisitions in new processes during the ${stall_seconds} s stall, none of them waiting"
(( later >= 2 )) || fail "only $later acquisitions after the first during the stall"
grep -qh 'held by a holder found stalled [0-9]* ms ago, not waited for' "$work"/logs/*.log ||
  fail "the stalled holder skipped is not logged"
kill -KILL "$holder" 2>/dev/null || true
kill -CONT "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=""
before="$(without_cache)"
right after-stall
[[ "$(without_cache)" == "$before" ]] || fail "the acquisition after the stall still went without the cache"
echo "cache faults over PC/SC as expected"
