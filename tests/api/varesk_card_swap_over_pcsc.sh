#!/usr/bin/env bash
# A card swapped while no process runs, through the real library and real PC/SC: card A is read (its data in the
# shared cache), A leaves the reader, B comes in, and only then does the next process run. For B with the same
# ATR and other keys, with another serial number, and with another ATR, each under the same pcscd and across a
# restart of it (whose event counters start again), the next process shows B's certificate and card identifier,
# and B's key signs under B's certificate (openssl verifies). Then two PACE cards: A's CAN, which worked and is kept
# for the logon session, is never offered to B: B's command log holds no PACE run at all.
# Usage: varesk_card_swap_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside tests/pcsc/run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
own_keyring "$@"
source "$here/../../scripts/pcsc-env.sh"
card_test "card swap over PC/SC"
mkdir "$work/logs"
run() { timeout 60 "$host" --library "$library" --reader "$reader" "$@"; }

start_card() {
  : >"$1.log"
  card_in "$cardsim" "$1.json" "$1.out" || fail "no card in $reader ($1)"
}
# shows NAME CARD_DIR: the next process shows the card's RSA certificate as mscp/kxc00.
shows() {
  run cat mscp/kxc00 >"$work/$1.kxc00" 2>&1 || { cat "$work/$1.kxc00"; fail "$1: mscp/kxc00 not read"; }
  grep -q "^mscp/kxc00 ([0-9]* bytes): $(der_hex "$2/rsa.crt")$" "$work/$1.kxc00"
}
cardid() { run cat cardid 2>/dev/null | sed -n 's/^cardid ([0-9]* bytes): //p'; }

bash "$make_varesk" "$work/A" >/dev/null
bash "$make_varesk" "$work/B" >/dev/null
scenario_variant --log "$work/A/scenario.json" "$work/a"
scenario_variant --log "$work/B/scenario.json" "$work/same-atr"
scenario_variant --log "$work/B/scenario.json" "$work/other-serial" serial 00112233445566778899AABBCCDDEEFF
scenario_variant --log "$work/B/scenario.json" "$work/other-atr" atr

for restart in kept restarted; do
  for kind in same-atr other-serial other-atr; do
    case="$kind, pcscd $restart"
    start_card "$work/a"
    shows "a-$kind-$restart" "$work/A" || fail "$case: card A's certificate is not shown"
    a_id="$(cardid)"
    [[ -n "$a_id" ]] || fail "$case: no cardid from card A"
    card_out
    [[ $restart == kept ]] || pcscd_restart || fail "$case: pcscd did not start again"
    start_card "$work/$kind"
    shows "b-$kind-$restart" "$work/B" || { cat "$work/b-$kind-$restart.kxc00"; fail "$case: the next process shows card A's certificate for card B"; }
    b_id="$(cardid)"
    if [[ $kind == other-serial ]]; then
      [[ -n "$b_id" && "$b_id" != "$a_id" ]] || fail "$case: card B shows card A's cardid $a_id"
    fi
    if [[ $kind == same-atr && $restart == kept ]]; then
      # The signature is made by B's key under B's certificate.
      head -c 1000 /dev/urandom >"$work/data"
      run sign 0 "$work/data" --pin 123456 --out "$work/sig" >"$work/sign.txt" 2>&1 || { cat "$work/sign.txt"; fail "$case: B did not sign"; }
      openssl x509 -in "$work/B/rsa.crt" -pubkey -noout >"$work/b-pub.pem"
      openssl dgst -sha256 -verify "$work/b-pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
        fail "$case: B's signature does not verify with B's certificate"
    fi
    card_out
    echo "$case: card B shown"
  done
done

# PACE: A's CAN, kept for the logon session once it worked, is never offered to B.
pace_settings() {
  {
    printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000006' \
      "\"LogPath\"=\"$work/logs\""
    [[ -n "${1:-}" ]] && printf '"DefaultCANValue"="%s"\r\n' "$1"
    printf '%s\r\n' '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
      '"EnableForceSM"=dword:00000001'
  } >"$work/settings.reg"
}
export TESSEL_REGISTRY_FILE="$work/settings.reg"
bash "$make_varesk" "$work/PA" 111111 --pace-required >/dev/null
bash "$make_varesk" "$work/PB" 222222 --pace-required >/dev/null
scenario_variant --log "$work/PA/scenario.json" "$work/pa"
scenario_variant --log "$work/PB/scenario.json" "$work/pb"
for restart in kept restarted; do
  case="PACE cards, pcscd $restart"
  pace_settings 111111
  start_card "$work/pa"
  shows "pa-$restart" "$work/PA" || fail "$case: card A not read with its CAN"
  grep -q '^0022C1A4' "$work/pa.log" || fail "$case: card A was read without PACE"
  card_out
  # No CAN is configured any more: the only CAN this session knows is the one card A took.
  pace_settings
  [[ $restart == kept ]] || pcscd_restart || fail "$case: pcscd did not start again"
  start_card "$work/pb"
  status=0
  timeout 60 "$host" --library "$library" --reader "$reader" cat mscp/kxc00 </dev/null >"$work/pb-$restart.txt" 2>&1 ||
    status=$?
  [[ $status -ne 124 ]] || fail "$case: the host did not end on card B"
  if grep -q '^0022C1A4' "$work/pb.log"; then
    cat "$work/pb.log"
    fail "$case: a PACE run was made with card B: card A's CAN was offered to it"
  fi
  [[ $status -ne 0 ]] || fail "$case: card B was read without its CAN"
  card_out
  echo "$case: card A's CAN never reached card B"
done
log_holds_no_secret "$work" CardAcquireContext 111111 222222
echo "card swap over PC/SC as expected"
