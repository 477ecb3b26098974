#!/usr/bin/env bash
# The Windows build of the host program under Wine with the real minidriver DLL, against the simulated Varesk
# card that answers only under secure messaging (the Linux simulator on loopback, through the test
# winscard.dll), with the settings a user gives in the Wine registry: EnableForceSM under the card's key in the
# DLL's own registry view and the CAN in the DefaultCANValue policy. The card's command log shows PACE with the
# CAN (libeac plays the card) and the reads arriving protected; the host's files are the certificates openssl
# made for the card, and a second process's VERIFY goes protected too. A wrong CAN fails cleanly: an error, no
# file, nothing protected sent. No log holds a CAN.
# Usage: varesk_pace_over_wine.sh HOST.exe MINIDRIVER.dll WINSCARD.dll MAKE_VARESK BITS   (TESSEL_CARDSIM: the
#   simulator; WINEPREFIX: the prefix to use)
set -euo pipefail
host="$1"; library="$2"; winscard="$3"; make_varesk="$4"; bits="$5"
source "$(dirname "$0")/../wine-simulator.sh"
source "$(dirname "$0")/varesk-pace-checks.sh"
source "$(dirname "$0")/host-checks.sh"
wine_require_cardsim

policy='HKLM\SOFTWARE\Policies\Corvane\Tessel'
card_key='HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device'
# The library keeps a CAN that worked for the logon session in the credential store, which Wine keeps in the
# prefix: a run neither takes one from an earlier run nor leaves its own behind.
cached_can='HKCU\Software\Wine\Credential Manager\Generic: Virtual PCD 00 00_CAN'
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-pace.XXXXXX")"
sim=""
cleanup() {
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  wine reg delete "$cached_can" /f >/dev/null 2>&1 || true
  for value in DefaultCANValue LogLevel LogPath; do wine reg delete "$policy" /v "$value" /reg:64 /f >/dev/null 2>&1 || true; done
  wine reg delete "$card_key" /v EnableForceSM /reg:"$bits" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "varesk PACE over Wine ($bits bit): $*" >&2
  echo "the card's last commands:" >&2
  tail -n 40 "$work/commands.log" >&2 2>/dev/null || true
  exit 1
}
wine_install_host "$work" "$host" "$winscard" "$library"
run_host() { wine_run_host "$work" "$@"; }
reg_add() { wine reg add "$@" /f >/dev/null 2>&1 || fail "wine reg add $*"; }

wine reg delete "$cached_can" /f >/dev/null 2>&1 || true
pace_make_card "$make_varesk" "$work"
wine_start_simulator "$work/card/logged.json" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"
lines() { [[ -f "$work/commands.log" ]] && wc -l <"$work/commands.log" || echo 0; }

# The policy is read in the 64-bit view by either DLL; the card's key in the DLL's own. Everything is logged into
# $work/logs.
reg_add "$card_key" /v EnableForceSM /t REG_DWORD /d 1 /reg:"$bits"
mkdir "$work/logs"
reg_add "$policy" /v LogLevel /t REG_DWORD /d 6 /reg:64
reg_add "$policy" /v LogPath /t REG_SZ /d 'Z:'"${work//\//\\}"'\logs' /reg:64

# A wrong CAN first, so that nothing the right one left behind can help it.
reg_add "$policy" /v DefaultCANValue /t REG_SZ /d "$pace_wrong_can" /reg:64
from=$(( $(lines) + 1 ))
status=0
run_host cat mscp/kxc00 >"$work/wrong.txt" || status=$?
cat "$work/wrong.txt"
pace_check_wrong_can "$work/wrong.txt" "$status" "$work/commands.log" "$from" || fail "the wrong CAN"

# The right CAN: the main job's files under secure messaging.
reg_add "$policy" /v DefaultCANValue /t REG_SZ /d "$pace_can" /reg:64
from=$(( $(lines) + 1 ))
run_host main-job >"$work/out.txt" || { cat "$work/out.txt"; fail "the main job failed"; }
cat "$work/out.txt"
pace_check_main_job "$work/out.txt" "$work/card" || fail "the main job's output"
pace_check_log "$work/commands.log" "$from" || fail "the main job's commands"
# A second process verifies the user PIN. The simulator resets the card for each new connection of the test
# winscard.dll (a card taken out and put back), so the process runs PACE anew, and the VERIFY goes protected.
from=$(( $(lines) + 1 ))
run_host verify 1 --pin 123456 >"$work/verify.txt" || { cat "$work/verify.txt"; fail "the user PIN was refused"; }
pace_check_log "$work/commands.log" "$from" || fail "the second process's commands"
tail -n +"$from" "$work/commands.log" | grep -q '^0C2000' || fail "the second process's VERIFY did not go protected"
pace_check_counters "$work/sim.log" || fail "the session's counter"
# The log of every run names the acquisition and holds neither CAN, in text or as bytes.
log_holds_no_secret "$work" CardAcquireContext "$pace_can" "$pace_wrong_can"
echo "varesk PACE over Wine ($bits bit) as expected"
