#!/usr/bin/env bash
# A context held across a card swap, through the real library and real PC/SC: one host process acquires card A
# and reads it, A leaves the reader and B comes in (B with the same ATR and other keys, with another serial
# number, with another ATR), and the same process goes on: with its old card handle (whose transaction the
# service refuses), after SCardReconnect of that handle, and, once A is back in place of B, with a new handle.
# Each answer is the card's now in the reader or a clean failure, never the card's before: its certificate (as
# openssl reads the certificate file the card was made of), its public key (the modulus openssl gives), its
# cardid, cmapfile, files and serial number (as a fresh process reads them), and a signature that openssl
# verifies under its certificate. After SCardReconnect and with a new handle the context must answer, and right.
# Usage: varesk_held_context_swap_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
own_keyring "$@"
card_test "held context across a card swap"
held=""
# stop_held: the held host's steps end; it deletes its context and ends (its status in held_rc).
stop_held() {
  [[ -n "$held" ]] || return 0
  exec {HELD_IN}>&- {HELD_OUT}<&-
  local _
  for _ in $(seq 1 100); do kill -0 "$held" 2>/dev/null || break; sleep 0.1; done
  kill "$held" 2>/dev/null || true
  held_rc=0
  wait "$held" 2>/dev/null || held_rc=$?
  held=""
}
at_exit() { stop_held; }
run() { timeout 60 "$host" --library "$library" --reader "$reader" "$@"; }

start_card() { card_in "$cardsim" "$1.json" "$1.out" || fail "no card in $reader ($1)"; }
# swap_to NAME: the card in the reader swapped for NAME; the new simulator keeps none of the held host's pipes open.
swap_to() {
  card_out
  start_card "$1" {HELD_IN}>&- {HELD_OUT}<&-
}

# The modulus of an RSA public-key blob (PUBLICKEYSTRUC, RSAPUBKEY, then the modulus little-endian) in upper-case
# hex, big-endian, as openssl x509 -modulus prints it.
blob_modulus() {
  python3 -c '
import sys
blob = bytes.fromhex(sys.stdin.read().split()[0])
bits = int.from_bytes(blob[12:16], "little")
print(blob[20:20 + bits // 8][::-1].hex().upper())'
}

# reference NAME DIR: what a fresh process reads from the card in the reader (cardid, cmapfile, the public key of
# container 0), the key checked against the certificate the card was made of.
reference() {
  run cat cardid >"$work/$1.cardid" 2>&1 || fail "$1: cardid not read by a fresh process"
  run cat mscp/cmapfile >"$work/$1.cmapfile" 2>&1 || fail "$1: cmapfile not read by a fresh process"
  run container-info 0 2>/dev/null >"$work/$1.key" || fail "$1: container 0 not read by a fresh process"
  run ls mscp >"$work/$1.ls" 2>&1 || fail "$1: mscp not listed by a fresh process"
  run property "Card Serial Number" >"$work/$1.serial" 2>&1 || fail "$1: no serial number from a fresh process"
  [[ "$(blob_modulus <"$work/$1.key")" == "$(openssl x509 -in "$2/rsa.crt" -noout -modulus | sed 's/^Modulus=//')" ]] ||
    fail "$1: a fresh process shows a key of container 0 that is not the certificate's"
}

# The held host: one process, one context, its steps read from a pipe; its answers (standard output and error)
# come back on another.
start_held() {
  mkfifo "$work/held.in" "$work/held.out"
  timeout 300 "$host" --library "$library" --reader "$reader" steps <"$work/held.in" >"$work/held.out" 2>&1 &
  held=$!
  exec {HELD_IN}>"$work/held.in" {HELD_OUT}<"$work/held.out"
}
# step OUT WORDS...: one step of the held host, its output into OUT, its result in step_rc.
step() {
  local out="$1" line
  shift
  printf '%s\n' "$*" >&"$HELD_IN"
  : >"$out"
  while IFS= read -r -t 60 line <&"$HELD_OUT"; do
    if [[ $line == "<<< "* ]]; then
      step_rc="${line##* }"
      return 0
    fi
    printf '%s\n' "$line" >>"$out"
  done
  fail "the held host ended no step '$*'"
}
# judge WHAT STRICT EXPECTED [WHOLE]: the last step gave EXPECTED as a line of its output (with WHOLE: the output
# is the file EXPECTED), or (STRICT 0) failed with a code.
judge() {
  local what="$1" strict="$2" expected="$3" whole="${4:-}"
  if [[ $step_rc == 0 ]]; then
    if [[ -n $whole ]]; then cmp -s "$expected" "$work/step.out" && return 0
    else grep -qxF -- "$expected" "$work/step.out" && return 0
    fi
    cat "$work/step.out" >&2
    fail "$what: an answer that is not the card's in the reader"
  fi
  [[ $strict == 0 ]] || { cat "$work/step.out" >&2; fail "$what: failed"; }
  grep -q "failed: 0x[0-9A-F]\{8\}" "$work/step.out" || { cat "$work/step.out" >&2; fail "$what: no clean failure"; }
  echo "$what: $(grep -o "failed: 0x[0-9A-F]\{8\} ([A-Z_]*)" "$work/step.out" | head -n 1)"
}
# answers PHASE NAME DIR STRICT: the held host's answers are card NAME's (made in DIR), or (STRICT 0) clean failures.
answers() {
  local phase="$1" name="$2" dir="$3" strict="$4"
  step "$work/step.out" cat mscp/kxc00
  judge "$phase: kxc00" "$strict" "mscp/kxc00 ($(openssl x509 -in "$dir/rsa.crt" -outform DER | wc -c) bytes): $(der_hex "$dir/rsa.crt")"
  step "$work/step.out" cat cardid
  judge "$phase: cardid" "$strict" "$(head -n 1 "$work/$name.cardid")"
  step "$work/step.out" cat mscp/cmapfile
  judge "$phase: cmapfile" "$strict" "$(head -n 1 "$work/$name.cmapfile")"
  step "$work/step.out" container-info 0
  judge "$phase: public key of container 0" "$strict" "$(head -n 1 "$work/$name.key")"
  step "$work/step.out" ls mscp
  judge "$phase: files of mscp" "$strict" "$work/$name.ls" whole
  step "$work/step.out" property '"Card Serial Number"'
  judge "$phase: serial number" "$strict" "$work/$name.serial" whole
  step "$work/step.out" sign 0 "$work/data" --pin 123456 --out "$work/sig"
  if [[ $step_rc == 0 ]]; then
    openssl x509 -in "$dir/rsa.crt" -pubkey -noout >"$work/pub.pem"
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
      fail "$phase: a signature that does not verify under the certificate of the card in the reader"
  else
    judge "$phase: signature" "$strict" ""
  fi
}

bash "$make_varesk" "$work/A" >/dev/null
bash "$make_varesk" "$work/B" >/dev/null
scenario_variant "$work/A/scenario.json" "$work/a"
scenario_variant "$work/B/scenario.json" "$work/same-atr"
scenario_variant "$work/B/scenario.json" "$work/other-serial" serial 00112233445566778899AABBCCDDEEFF
scenario_variant "$work/B/scenario.json" "$work/other-atr" atr
head -c 1000 /dev/urandom >"$work/data"

# What each card shows to a fresh process on a fresh insertion.
for card in a same-atr other-serial other-atr; do
  start_card "$work/$card"
  [[ $card == a ]] && dir="$work/A" || dir="$work/B"
  reference "$card" "$dir"
  card_out
done
cmp -s "$work/a.key" "$work/same-atr.key" && fail "cards A and B have the same key"
cmp -s "$work/same-atr.serial" "$work/other-serial.serial" && fail "B of another serial shows the same serial number"

for kind in same-atr other-serial other-atr; do
  start_card "$work/a"
  start_held
  answers "$kind, card A" a "$work/A" 1
  swap_to "$work/$kind"
  # The old handle reports the card gone: its transaction is refused and the calls reach the library without one.
  step "$work/step.out" status
  [[ $step_rc != 0 ]] || fail "$kind: the old handle still reaches a card after the swap"
  answers "$kind, old handle on B" "$kind" "$work/B" 0
  step "$work/step.out" reconnect
  [[ $step_rc == 0 ]] || { cat "$work/step.out" >&2; fail "$kind: SCardReconnect failed"; }
  answers "$kind, B after SCardReconnect" "$kind" "$work/B" 1
  swap_to "$work/a"
  step "$work/step.out" new-handle
  [[ $step_rc == 0 ]] || { cat "$work/step.out" >&2; fail "$kind: no new handle"; }
  answers "$kind, A again with a new handle" a "$work/A" 1
  stop_held
  [[ $held_rc == 0 ]] || fail "$kind: the held host ended with $held_rc (its allocator's blocks not all given back?)"
  rm -f "$work/held.in" "$work/held.out"
  card_out
  echo "$kind: every answer of the held context was the card's in the reader, or a clean failure"
done
echo "held context across a card swap as expected"
