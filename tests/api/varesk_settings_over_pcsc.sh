#!/usr/bin/env bash
# The settings table (settings-table.sh) with the real host program and library and the simulated Varesk card
# through real PC/SC (pcscd, vpcd): each row's settings in the registry store (the card's key and the policy key)
# and the configuration file, the command, and what it shows: a line of its output, a command the card received
# or not, a line of the library's log; with the PIN-pad reader of the private pcscd, the PIN-pad settings; and with
# a contactless card that answers only under PACE in the second reader, the secure-messaging settings.
# Usage: varesk_settings_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (TESSEL_UI_HELPER: the helper program)
set -euo pipefail
# The prompts' language comes from the settings, not from the environment of whoever runs the test.
unset PKCS11_LANG LANGUAGE LC_MESSAGES
export LC_ALL=C LANG=C
. "$(dirname "$0")/host-checks.sh"
# The passwords the library keeps for the logon session (the kernel's session key ring, else files in the runtime
# folder) must neither come from nor go to other runs: this run has a key ring and a folder of its own.
own_keyring "$@"
. "$(dirname "$0")/settings-table.sh"
. "$(dirname "$0")/varesk-pace-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
dir="$(mktemp -d)"
sims=()
stop_sims() {
  local p
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap 'stop_sims; rm -rf "$dir"' EXIT
cd "$dir"
mkdir -m 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run"
settings_make_card "$make_varesk" "$dir"
"$cardsim" --scenario "$dir/card/logged.json" >cardsim.log 2>&1 &
sims+=($!)
wait_for_card "$host"
command_log="$dir/commands.log"
log_dir="$dir/logs"
mkdir -p "$log_dir" "$dir/appdata/Corvane/TesselClassic"
export TESSEL_REGISTRY_FILE="$dir/settings.reg" TESSEL_COMMON_APPDATA="$dir/appdata"
config="$dir/appdata/Corvane/TesselClassic/tessel.cfg"

settings_apply() {
  local item place name value card=() policy=() file=()
  for item in "$@"; do
    place="${item%%:*}" item="${item#*:}" name="${item%%=*}" value="${item#*=}"
    case "$place" in
      file) file+=("  <Property Name=\"$name\">$value</Property>") ;;
      card | policy)
        if [[ "$value" == \"*\" ]]; then value="\"$name\"=$value"; else value="$(printf '"%s"=dword:%08x' "$name" "$value")"; fi
        [[ $place == card ]] && card+=("$value") || policy+=("$value") ;;
    esac
  done
  printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000004' \
    "\"LogPath\"=\"$log_dir\"" "${policy[@]}" '' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' "${card[@]}" \
    >"$dir/settings.reg"
  if [[ ${#file[@]} -gt 0 ]]; then
    printf '%s\n' '<Settings>' "${file[@]}" '</Settings>' >"$config"
    chmod 600 "$config"
  else
    rm -f "$config"
  fi
}

reader="Virtual PCD 00 00"
settings_host() { "$host" --library "$library" --reader "$reader" "$@" >out.txt 2>err.txt; }

settings_table linux

# The PIN-pad rows on the PIN-pad reader, when this PC/SC has one (run-with-pcscd.sh with
# TESSEL_PCSC_PINPAD_DRIVER): its card is the same simulated card on the driver's port, with a command log of its
# own. The localisation file of a row lies in the host's folder.
pad="${TESSEL_PCSC_WORK:-}/pinpad"
if [[ -n "${TESSEL_PCSC_WORK:-}" && -d "$pad" ]]; then
  python3 - "$dir/card/logged.json" "$dir/pad.json" "$dir/pad-commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
  printf '%s' '{"LocalizationMap": [{"Language": "EN_US", "Strings": {"pinpad_dlg_title": "Tessel pad"}}]}' >texts.json
  "$cardsim" --scenario "$dir/pad.json" --listen --port 35975 >pad-cardsim.log 2>&1 &
  sims+=($!)
  reader="Tessel PIN pad 00 00"
  wait_for_card "$host" "$reader" || { echo "the PIN-pad reader shows no card"; cat pad-cardsim.log; exit 1; }
  command_log="$dir/pad-commands.log"
  settings_keypad() { echo "$1" >"$pad/script"; }
  # A reader without a keypad script has no PIN pad.
  settings_keypad timeout
  settings_table pad settings_pad_rows
else
  echo "no PIN-pad reader in this PC/SC: its rows are not run"
fi

# The secure-messaging rows: the card that answers only under PACE, contactless, in the second reader (vpcd's port
# 35964).
pace_make_card "$make_varesk" "$dir/pace"
# Its application's EF.CardAccess offers the card's PACE (ECDH generic mapping, AES-128) over brainpoolP256r1 (13)
# and then over NIST P-256 (12), which the card refuses.
python3 - "$dir/pace/card/logged.json" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["contactlessUid"] = "04A1B2C3D4E5F6"
scenario["pace"]["refusedParameterIds"] = [12]
info = lambda parameter: "3012060A04007F00070202040202020102" + "0201%02X" % parameter
for f in scenario["files"]:
    if f["path"].endswith("/011C") and f["path"] != "3F00/011C":
        f["data"] = "3128" + info(13) + info(12)
json.dump(scenario, open(sys.argv[1], "w"))
PY
"$cardsim" --scenario "$dir/pace/card/logged.json" --port 35964 >pace-cardsim.log 2>&1 &
sims+=($!)
reader="Virtual PCD 00 01"
wait_for_card "$host" "$reader" || { echo "the second reader shows no card"; cat pace-cardsim.log; exit 1; }
command_log="$dir/pace/commands.log"
# The helper program (TESSEL_UI_HELPER) is one the library answers only from the library's own folder: a copy of
# both in one.
[[ -x "${TESSEL_UI_HELPER:-}" ]] || { echo "TESSEL_UI_HELPER names no helper program"; exit 1; }
mkdir "$dir/lib"
cp "$library" "$dir/lib/"
cp "$TESSEL_UI_HELPER" "$dir/lib/tessel-ui-helper"
library="$dir/lib/$(basename "$library")"
helper_pid=""
settings_helper() {
  echo "$1" | "$dir/lib/tessel-ui-helper" --once --answer-stdin >helper.out 2>&1 &
  helper_pid=$!
  sims+=("$helper_pid")
  local _
  for _ in $(seq 1 100); do grep -q ready helper.out && return 0; sleep 0.05; done
  echo "the helper program did not start"; cat helper.out; exit 1
}
settings_helper_asked() {
  local _
  # Once asked it answers and ends.
  for _ in 1 2 3 4 5; do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$helper_pid" 2>/dev/null; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
    return 1
  fi
  wait "$helper_pid" 2>/dev/null || true
  return 0
}
settings_defaults=(card:EnableCache=0 "policy:DefaultCANValue=\"$pace_can\"")
settings_table pace settings_pace_rows
echo "settings table as expected"
