#!/usr/bin/env bash
# The settings table (settings-table.sh) with the real host program and library and the simulated Varesk card
# through real PC/SC (pcscd, vpcd): each row's settings in the registry store (the card's key and the policy key)
# and the configuration file, the command, and what it shows: a line of its output, a command the card received
# or not, a line of the library's log.
# Usage: varesk_settings_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
. "$(dirname "$0")/settings-table.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
dir="$(mktemp -d)"
sim=""
trap '[[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; rm -rf "$dir"' EXIT
cd "$dir"
settings_make_card "$make_varesk" "$dir"
"$cardsim" --scenario "$dir/card/logged.json" >cardsim.log 2>&1 &
sim=$!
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

settings_host() { "$host" --library "$library" --reader "Virtual PCD 00 00" "$@" >out.txt 2>err.txt; }

settings_table linux
echo "settings table as expected"
