#!/usr/bin/env bash
# The settings table (settings-table.sh, its rows marked "both") with the Windows build of the host program and the
# real minidriver DLL under Wine, against the simulated Varesk card (the Linux simulator on loopback, through the
# test winscard.dll): each row's settings in the Wine registry as an administrator gives them (`wine reg add`: the
# card's key in the DLL's own registry view, the policy key in the 64-bit view) and in the configuration file beside
# the host program.
# Usage: varesk_settings_over_wine.sh HOST.exe MINIDRIVER.dll WINSCARD.dll MAKE_VARESK BITS   (TESSEL_CARDSIM: the
#   simulator; WINEPREFIX: the prefix to use)
set -euo pipefail
host="$1"; library="$2"; winscard="$3"; make_varesk="$4"; bits="$5"
source "$(dirname "$0")/../wine-simulator.sh"
source "$(dirname "$0")/settings-table.sh"
wine_require_cardsim

policy='HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel'
card_key='HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device'
# The work folder, and with it the configuration file beside the host program, lies in the prefix's drive C: the
# library ignores a file in a folder that others may change, as Wine shows /tmp.
work="$(mktemp -d "${WINEPREFIX:-$HOME/.wine}/drive_c/tessel-settings.XXXXXX")"
sim=""
declare -A applied=()
cleanup() {
  local status=$?
  [[ $status -eq 0 ]] || wine_simulator_report
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  settings_apply
  wine reg delete "$policy" /v LogLevel /reg:64 /f >/dev/null 2>&1 || true
  wine reg delete "$policy" /v LogPath /reg:64 /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
wine_install_host "$work" "$host" "$winscard" "$library"
cd "$work"
settings_make_card "$make_varesk" "$work"
wine_start_simulator "$work/card/logged.json" "$work/sim.log"
export TESSEL_WINSCARD_PORT="$port"
command_log="$work/commands.log"
log_dir="$work/logs"
mkdir -p "$log_dir"
wine reg add "$policy" /v LogLevel /t REG_DWORD /d 4 /reg:64 /f >/dev/null 2>&1
wine reg add "$policy" /v LogPath /t REG_SZ /d 'Z:'"${log_dir//\//\\}" /reg:64 /f >/dev/null 2>&1

# The row's values given as an administrator gives them, with `wine reg add` (and `wine reg delete` for those of
# the row before that this row does not have): the policy key in the 64-bit view, the card's key in the DLL's own.
# A value the row before already set as this row wants it is left alone.
settings_apply() {
  local item place name value key view type data
  declare -A wanted=()
  local file=()
  for item in "$@"; do
    place="${item%%:*}" item="${item#*:}" name="${item%%=*}" value="${item#*=}"
    case "$place" in
      file) file+=("  <Property Name=\"$name\">$value</Property>") ;;
      card | policy) wanted["$place:$name"]="$value" ;;
    esac
  done
  for item in "${!applied[@]}" "${!wanted[@]}"; do
    place="${item%%:*}" name="${item#*:}"
    if [[ $place == card ]]; then key="$card_key" view="$bits"; else key="$policy" view=64; fi
    if [[ -z "${wanted[$item]+set}" ]]; then
      [[ -n "${applied[$item]+set}" ]] && wine reg delete "$key" /v "$name" /reg:"$view" /f >/dev/null 2>&1
      unset "applied[$item]"
      continue
    fi
    value="${wanted[$item]}"
    [[ "${applied[$item]+set}" == set && "${applied[$item]}" == "$value" ]] && continue
    if [[ "$value" == \"*\" ]]; then type=REG_SZ data="${value:1:${#value}-2}"; else type=REG_DWORD data="$value"; fi
    wine reg add "$key" /v "$name" /t "$type" /d "$data" /reg:"$view" /f >/dev/null 2>&1 ||
      { echo "wine reg add $key $name failed"; exit 1; }
    applied["$item"]="$value"
  done
  if [[ ${#file[@]} -gt 0 ]]; then
    printf '%s\r\n' '<Settings>' "${file[@]}" '</Settings>' >"$work/tessel.cfg"
  else
    rm -f "$work/tessel.cfg"
  fi
}

settings_host() {
  local status=0
  wine_run_host "$work" "$@" >out.txt || status=$?
  cp out.txt err.txt
  return $status
}

settings_table both
echo "settings table over Wine ($bits bit) as expected"
