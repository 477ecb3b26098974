#!/usr/bin/env bash
# A session key established by ML-KEM-1024 between the Windows library under Wine and the Linux library, in
# both directions: a client context on the simulated card in one, a server context in no-card mode in the
# other, each in a host program of its own, the rounds' messages passed through files. The server encrypts
# two VERIFY commands under its key (the scripted-card library's test export), the client runs them on the
# card through CardProcessEncryptedData: the card sees the wrong PIN (2 tries left) and then the right one
# only when both sides hold the same key.
#   Wine client: the Windows host and DLL reach the simulator listening on loopback through the test
#   winscard.dll; the Linux server needs no card.
#   Linux client: a private pcscd with vpcd and the simulator (tests/pcsc/run-with-pcscd.sh); the Windows
#   server under Wine needs no card.
# Usage: session_keys_over_wine.sh HOST.exe LIBRARY.dll WINSCARD.dll
#   TESSEL_CARDSIM: the Linux tessel-cardsim; TESSEL_LINUX_HOST, TESSEL_LINUX_SCRIPTED: the Linux tessel-host
#   and scripted-card library (default: beside the simulator's build). Skipped (77) without them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# The Linux client, run inside the private PC/SC: the simulated card in vpcd's reader, then the host.
if [[ "${1:-}" == --linux-client ]]; then
  shift
  cardsim="$1" scenario="$2" host="$3" library="$4" dir="$5"
  shift 5
  "$cardsim" --scenario "$scenario" >"$dir/sim.log" 2>&1 &
  sim=$!
  trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && break
    sleep 0.1
  done
  "$host" --library "$library" --reader "Virtual PCD 00 00" session-client "$dir" "$@"
  exit $?
fi

host_exe="$1"; dll="$2"; winscard="$3"
source "$(dirname "$0")/../wine-simulator.sh"
wine_require_cardsim
linux_build="$(cd "$(dirname "$cardsim")/../.." && pwd)"
linux_host="${TESSEL_LINUX_HOST:-$linux_build/tools/host/tessel-host}"
linux_library="${TESSEL_LINUX_SCRIPTED:-$linux_build/tests/api/libtessel-varesk-minidriver-scripted.so}"
for f in "$linux_host" "$linux_library"; do
  [[ -f "$f" ]] || { echo "no Linux build of $(basename "$f"): skipped"; exit 77; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-session-keys.XXXXXX")"
key='HKLM\SOFTWARE\Policies\Corvane\Tessel'
sim=""
client=""
cleanup() {
  [[ -n "$client" ]] && { kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; }
  [[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  wine reg delete "$key" /v SessionKeyEstablishmentProtocol /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The test winscard.dll goes beside a copy of the host program only, so nothing else loads it.
cp "$host_exe" "$work/tessel-host.exe"
cp "$winscard" "$work/winscard.dll"
cp "$dll" "$work/scripted.dll"
export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine_host() { timeout 150 wine "$work/tessel-host.exe" --library "$(winpath "$work/scripted.dll")" "$@"; }
linux_host() { timeout 150 "$linux_host" --library "$linux_library" "$@"; }

# Key encapsulation on both sides: in the Wine registry and in the Linux library's registry file.
wine reg add "$key" /v SessionKeyEstablishmentProtocol /t REG_DWORD /d 1 /f >/dev/null 2>&1
printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' \
  '"SessionKeyEstablishmentProtocol"=dword:00000001' >"$work/settings.reg"
export TESSEL_REGISTRY_FILE="$work/settings.reg"

# The card: the user PIN 739146 (reference 81) with three tries.
pin_hex="$(printf 739146 | od -An -tx1 | tr -d ' \n')"
cat >"$work/card.json" <<EOF
{"protocol": "T=1", "pins": [{"ref": "81", "value": "$pin_hex", "tries": 3}],
 "files": [{"path": "3F00/5015", "type": "DF", "aid": "A000000063504B43532D3135"}]}
EOF
commands=(wrong=0020008106313131313131 right=0020008106"$pin_hex")

failed=0
# check NAME CLIENT_OUTPUT SERVER_OUTPUT
check() {
  local name="$1" out="$2" server="$3"
  echo "-- $name: client"; echo "$out"
  echo "-- $name: server"; echo "$server"
  grep -q '^round 1: [0-9]* bytes to the server$' <<<"$out" &&
    grep -q '^round 2: [0-9]* bytes from the client, 1568 bytes back, key of 256 bits$' <<<"$server" &&
    grep -q '^round 3: 1568 bytes from the server, key of 256 bits$' <<<"$out" &&
    grep -q '^wrong: 0x8010006B (SCARD_W_WRONG_CHV), 2 tries left$' <<<"$out" &&
    grep -q '^right: the card ran the commands$' <<<"$out" ||
    { echo "FAILED: $name"; failed=1; }
}

echo "== Wine client (DLL, the simulated card through the test winscard.dll), Linux server (no card)"
wine_start_simulator "$work/card.json" "$work/sim.log"
mkdir "$work/a"
TESSEL_WINSCARD_PORT="$port" wine_host --reader "Virtual PCD 00 00" session-client "$(winpath "$work/a")" wrong right \
  >"$work/a.client" 2>&1 &
client=$!
server_status=0
server_out="$(linux_host session-server "$work/a" "${commands[@]}" 2>&1)" || server_status=$?
client_status=0
wait "$client" || client_status=$?
client=""
kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; sim=""
[[ $server_status -eq 0 && $client_status -eq 0 ]] || { echo "status: server $server_status, client $client_status"; failed=1; }
check "Wine client, Linux server" "$(tr -d '\r' <"$work/a.client")" "$server_out"

echo "== Linux client (the simulated card through a private pcscd), Wine server (DLL, no card)"
mkdir "$work/b"
"$here/../pcsc/run-with-pcscd.sh" bash "$here/session_keys_over_wine.sh" --linux-client "$cardsim" "$work/card.json" \
  "$linux_host" "$linux_library" "$work/b" wrong right >"$work/b.client" 2>&1 &
client=$!
server_status=0
server_out="$(wine_host session-server "$(winpath "$work/b")" "${commands[@]}" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")" ||
  server_status=$?
client_status=0
wait "$client" || client_status=$?
client=""
if [[ $client_status -eq 77 ]]; then
  cat "$work/b.client"
  echo "-- Linux client: no private PC/SC here, that direction skipped"
else
  [[ $server_status -eq 0 && $client_status -eq 0 ]] ||
    { echo "status: server $server_status, client $client_status"; cat "$work/b/sim.log" 2>/dev/null; failed=1; }
  check "Linux client, Wine server" "$(cat "$work/b.client")" "$server_out"
fi

[[ $failed -eq 0 ]] && echo "equal session keys between the Windows library under Wine and the Linux library"
exit $failed
