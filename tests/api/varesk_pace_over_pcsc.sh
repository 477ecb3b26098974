#!/usr/bin/env bash
# The real library against the simulated Varesk card that answers only under secure messaging, through real
# PC/SC, with the settings a user gives in the registry store: EnableForceSM under the card's key and the CAN in
# DefaultCANValue. The card's command log shows PACE with the CAN (libeac plays the card) and the reads arriving
# protected; the host's files are the certificates openssl made for the card. A second process verifies the PIN
# in the session the first one opened, with its counter. A wrong CAN fails cleanly: an error, no file, nothing
# protected sent; so does a card in the second reader that refuses the domain parameters it offers, after one
# MSE:Set AT. No log holds a CAN.
# Usage: varesk_pace_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside tests/pcsc/run-with-pcscd.sh)
#   TESSEL_KEEP_WORK set: the work folder (card, command log, outputs) stays and is named.
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
source "$(dirname "$0")/host-checks.sh"
# The passwords the library keeps for the logon session (the kernel's session key ring, else files in the
# runtime folder) must neither come from nor go to other runs: this run has a key ring and a folder of its own.
own_keyring "$@"
source "$(dirname "$0")/varesk-pace-checks.sh"
work="$(mktemp -d)"; [[ -n "${TESSEL_KEEP_WORK:-}" ]] && echo "work: $work"
sim=""; refusing_sim=""
stop_sims() {
  local p
  for p in $sim $refusing_sim; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap 'stop_sims; [[ -n "${TESSEL_KEEP_WORK:-}" ]] || rm -rf "$work"' EXIT
fail() {
  echo "varesk PACE over PC/SC: $*" >&2
  echo "the card's last commands:" >&2
  tail -n 40 "$work/commands.log" >&2 2>/dev/null || true
  exit 1
}
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
pace_make_card "$make_varesk" "$work"
"$cardsim" --scenario "$work/card/logged.json" >"$work/cardsim.log" 2>&1 &
sim=$!
reader="Virtual PCD 00 00"
for _ in $(seq 1 100); do
  "$host" readers 2>/dev/null | grep -q "$reader: ATR" && break
  sleep 0.1
done

# settings CAN: the registry store with secure messaging forced for the card and CAN as the default CAN, and
# everything logged into $work/logs.
mkdir "$work/logs"
settings() {
  printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' "\"DefaultCANValue\"=\"$1\"" \
    '"LogLevel"=dword:00000006' "\"LogPath\"=\"$work/logs\"" \
    '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
    '"EnableForceSM"=dword:00000001' >"$work/settings.reg"
}
export TESSEL_REGISTRY_FILE="$work/settings.reg"
lines() { [[ -f "$work/commands.log" ]] && wc -l <"$work/commands.log" || echo 0; }
run_host() { timeout 60 "$host" --library "$library" --reader "$reader" "$@"; }

# A wrong CAN first, so that nothing the right one left behind can help it.
settings "$pace_wrong_can"
from=$(( $(lines) + 1 ))
status=0
run_host cat mscp/kxc00 >"$work/wrong.txt" 2>&1 || status=$?
cat "$work/wrong.txt"
[[ $status -ne 124 ]] || fail "the host did not end with a wrong CAN"
pace_check_wrong_can "$work/wrong.txt" "$status" "$work/commands.log" "$from" || fail "the wrong CAN"

# The right CAN: the main job's files under secure messaging.
settings "$pace_can"
from=$(( $(lines) + 1 ))
run_host main-job >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "the main job failed"; }
cat "$work/out.txt"
pace_check_main_job "$work/out.txt" "$work/card" || fail "the main job's output"
pace_check_log "$work/commands.log" "$from" || fail "the main job's commands"
# A second process verifies the user PIN in the session the first one opened, with its counter (the files come
# from the shared cache without a command; a PIN never does).
from=$(( $(lines) + 1 ))
run_host verify 1 --pin 123456 >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt"; fail "the user PIN was refused"; }
pace_check_log "$work/commands.log" "$from" taken-over || fail "the second process's commands"
pace_check_counters "$work/cardsim.log" || fail "the session's counter"
# A card in the second reader that offers its domain parameters in EF.CardAccess and refuses them in MSE:Set AT:
# one PACE run for the acquisition, then a clean failure (not a run for each of its commands).
mkdir "$work/refusing"
pace_make_refusing_card "$make_varesk" "$work/refusing"
refusing_reader="Virtual PCD 00 01"
"$cardsim" --port 35964 --scenario "$work/refusing/card/logged.json" >"$work/refusing/cardsim.log" 2>&1 &
refusing_sim=$!
wait_for_card "$host" "$refusing_reader" || fail "no card in $refusing_reader"
status=0
timeout 60 "$host" --library "$library" --reader "$refusing_reader" ls mscp >"$work/refused.txt" 2>&1 || status=$?
cat "$work/refused.txt"
[[ $status -ne 124 ]] || fail "the host did not end with a card that refuses its domain parameters"
pace_check_failed_run "$work/refused.txt" "$status" "$work/refusing/commands.log" 1 "refused domain parameters" ||
  fail "a card that refuses its domain parameters"
grep -q 'which this card refuses' "$work/refusing/cardsim.log" || fail "the card did not refuse the parameter id"

# The log of every run names the acquisition and holds neither CAN, in text or as bytes.
log_holds_no_secret "$work" CardAcquireContext "$pace_can" "$pace_wrong_can"
echo "varesk PACE over PC/SC as expected"
