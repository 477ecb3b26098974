#!/usr/bin/env bash
# The host program and the real library with a PIN-pad reader of the private pcscd (tools/pinpad-ifd, whose card is
# the simulated Varesk card on the loopback): a verification and a change without PIN data go to the reader's pad
# through the library's prompts (the headless dialogs of Linux) and succeed with the PIN typed there; a wrong PIN
# is reported with the card's tries (and, with the prompt, asked again); nothing typed times out after
# PinPadTimeoutDelay; the pad's Cancel key ends the operation; an unblock verifies the PUK and takes the new PIN
# on the pad. The card's commands show the PINs travelling only inside the pad's commands, never from the host.
# Usage: varesk_pinpad_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (in the private PC/SC of run-with-pcscd.sh
#   with TESSEL_PCSC_PINPAD_DRIVER; skipped with 77 without the PIN-pad reader)
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
pad="${TESSEL_PCSC_WORK:-}/pinpad"
[[ -n "${TESSEL_PCSC_WORK:-}" && -d "$pad" ]] || { echo "no PIN-pad reader in this PC/SC: skipped"; exit 77; }
dir="$(mktemp -d)"
sim=""
stop() { [[ -n "$1" ]] && { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }; }
trap 'stop "$sim"; rm -rf "$dir"' EXIT
cd "$dir"
bash "$make_varesk" "$dir/card" >/dev/null
# The driver's card: the simulator listening on the port of the PIN-pad reader, its commands logged.
python3 - "$dir/card/scenario.json" "$dir/logged.json" "$dir/commands.log" <<'EOF'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
EOF
"$cardsim" --scenario "$dir/logged.json" --listen --port 35975 >cardsim.log 2>&1 &
sim=$!
wait_for_card "$host" "Tessel PIN pad 00 00" || { echo "the PIN-pad reader shows no card"; cat cardsim.log; exit 1; }
h=("$host" --library "$library" --reader "Tessel PIN pad 00 00")
# The card's user PIN (PIN 1) and its PUK (PIN 3).
pin=123456; puk=12345678

settings() {
  printf '%s\r\n' REGEDIT4 '' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
    "\"EnablePinPad\"=dword:0000000$1" "\"PinPadTimeoutDelay\"=dword:$(printf %08x "$2")" >"$dir/settings.reg"
  export TESSEL_REGISTRY_FILE="$dir/settings.reg"
}
keypad() { echo "$1" >"$pad/script"; }
now_ms() { date +%s%3N; }
commands() { [[ -f "$dir/commands.log" ]] && cat "$dir/commands.log" || true; }

settings 1 30
# The PIN typed on the pad verifies it.
keypad "$pin"
"${h[@]}" verify 1 --pin-pad | grep -qx 'PIN 1 verified on the PIN pad'
# Without EnablePinPad there is no PIN to verify.
settings 0 30
keypad "$pin"
expect_fail "${h[@]}" verify 1 --pin-pad
grep -q SCARD_E_INVALID_PARAMETER err.txt || { cat err.txt; exit 1; }
settings 1 30

# A wrong PIN: in a silent context the host gets it with the card's tries; with the prompt the box tells the tries
# and the pad is asked again, where the right PIN verifies.
keypad 999999
expect_fail "${h[@]}" verify 1 --pin-pad --silent
grep -q 'wrong PIN, 2 tries left' err.txt || { cat err.txt; exit 1; }
keypad "999999,$pin"
"${h[@]}" verify 1 --pin-pad | grep -qx 'PIN 1 verified on the PIN pad'
[[ "$(cat "$pad/script")" == timeout ]] || { echo "the prompt did not ask the pad again"; exit 1; }

# Nothing typed: the operation ends after PinPadTimeoutDelay (1 s), reported as cancelled on the pad.
settings 1 1
keypad hold
start=$(now_ms)
expect_fail "${h[@]}" verify 1 --pin-pad
elapsed=$(( $(now_ms) - start ))
grep -q SCARD_W_CANCELLED_BY_USER err.txt || { cat err.txt; exit 1; }
(( elapsed >= 1000 && elapsed < 6000 )) || { echo "the time-out took $elapsed ms"; exit 1; }
settings 1 30
# The pad's Cancel key ends the verification.
keypad cancel
expect_fail "${h[@]}" verify 1 --pin-pad
grep -q SCARD_W_CANCELLED_BY_USER err.txt || { cat err.txt; exit 1; }

# A change on the pad: the current PIN and the new one twice, then the new PIN verified on the pad.
keypad "$pin,246810,246810,246810"
"${h[@]}" change 1 --pin-pad | grep -qx 'PIN 1 changed on the PIN pad'
"${h[@]}" verify 1 --pin 246810 >/dev/null
expect_fail "${h[@]}" verify 1 --pin "$pin"
"${h[@]}" change 1 --pin 246810 --new-pin "$pin" >/dev/null
# A wrong current PIN: the box tells the tries, the pad is asked again, and its Cancel key ends the change.
keypad "999999,111111,111111,cancel"
expect_fail "${h[@]}" change 1 --pin-pad
grep -q SCARD_W_CANCELLED_BY_USER err.txt || { cat err.txt; exit 1; }
"${h[@]}" verify 1 --pin "$pin" >/dev/null
# Nothing typed for a change: the time-out.
settings 1 1
keypad hold
start=$(now_ms)
expect_fail "${h[@]}" change 1 --pin-pad
elapsed=$(( $(now_ms) - start ))
grep -q SCARD_W_CANCELLED_BY_USER err.txt || { cat err.txt; exit 1; }
(( elapsed >= 1000 && elapsed < 6000 )) || { echo "the change's time-out took $elapsed ms"; exit 1; }
settings 1 30

# An unblock on the pad: the PUK, then the new PIN twice.
keypad "$puk,135790,135790"
"${h[@]}" unblock 1 --pin-pad --by 3 | grep -qx 'PIN 1 unblocked on the PIN pad'
"${h[@]}" verify 1 --pin 135790 >/dev/null

# What the card received from the pad: the card object's templates (the PIN fields padded with FF to their stored
# length of 8) with the digits typed on the pad: VERIFY, CHANGE REFERENCE DATA (current then new), RESET RETRY
# COUNTER with the new PIN only after the PUK's VERIFY.
for command in 0020008108313233343536FFFF 0024008110313233343536FFFF323436383130FFFF \
               00200082083132333435363738 002C028108313335373930FFFF; do
  grep -qx "$command" "$dir/commands.log" || { echo "the card never received $command"; tail -n 20 "$dir/commands.log"; exit 1; }
done
echo "varesk PIN pad over pcsc as expected"
