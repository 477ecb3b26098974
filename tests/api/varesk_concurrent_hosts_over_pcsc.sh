#!/usr/bin/env bash
# Eight host processes at once on one simulated Varesk card, through the real library and real PC/SC, each holding
# the card transaction around every minidriver call as the smart-card providers do: half read the certificates,
# half verify the user PIN; three rounds on an empty shared cache, in clear and on a card that answers only under
# secure messaging (PACE with the CAN). Every process succeeds, and a following run lists every file in the same
# order and reads it byte for byte as a clean process lists and reads it from the card.
# Usage: varesk_concurrent_hosts_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside run-with-pcscd.sh)
set -euo pipefail
if [[ -z "${TESSEL_OWN_KEYRING:-}" ]]; then
  TESSEL_OWN_KEYRING=1 exec python3 "$(dirname "$0")/own-keyring.py" bash "$0" "$@"
fi
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
source "$here/varesk-pace-checks.sh"
work="$(mktemp -d)"
sim=""
reader="Virtual PCD 00 00"
trap 'card_out; rm -rf "$work"' EXIT
fail() { echo "concurrent hosts over PC/SC: $*" >&2; exit 1; }
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
shm_clear() { rm -f /dev/shm/tessel-shm.* 2>/dev/null || true; }
# The files of a main job, each as its bytes in hex: what "byte for byte" compares.
files_of() { grep -E '^(cardid|cardcf|cardapps|mscp/[a-z0-9]+) \([0-9]+ bytes\): ' "$1" | sort; }
# The file lists of a main job, in the order the library lists them: the same whether the run read the card or
# found what other processes left in the shared cache.
listing_of() { grep -E '^(cardid|cardcf|cardapps|mscp/[a-z0-9]+)$' "$1"; }

# crowd NAME: eight processes at once, the odd ones reading the RSA certificate, the even ones verifying the user
# PIN; prints how many failed.
crowd() {
  local name="$1" pids=() i failed=0
  for i in 1 2 3 4 5 6 7 8; do
    if (( i % 2 )); then
      timeout 120 "$host" --library "$library" --reader "$reader" cat mscp/kxc00 >"$work/$name.$i" 2>&1 &
    else
      timeout 120 "$host" --library "$library" --reader "$reader" verify 1 --pin 123456 >"$work/$name.$i" 2>&1 &
    fi
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=$((failed + 1)); done
  echo "$failed"
}

# scenario CARD_DIR: the card with its commands logged.
scenario() {
  python3 - "$1/scenario.json" "$1/run.json" "$work/commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
}
start_card() { card_in "$cardsim" "$1/run.json" "$work/cardsim.log" || fail "no card in $reader"; }

check_card() {
  local kind="$1" card="$2" round failed
  # What a single process on a fresh insertion reads from the card: the reference.
  shm_clear
  start_card "$card"
  timeout 120 "$host" --library "$library" --reader "$reader" main-job >"$work/$kind.reference" 2>&1 ||
    { cat "$work/$kind.reference"; fail "$kind: the reference main job failed"; }
  files_of "$work/$kind.reference" >"$work/$kind.files"
  grep -q "^mscp/kxc00 ([0-9]* bytes): $(pace_der_hex "$card/rsa.crt")$" "$work/$kind.files" ||
    fail "$kind: the reference does not show the card's certificate"
  card_out
  for round in 1 2 3; do
    shm_clear
    start_card "$card"
    failed="$(crowd "$kind-$round")"
    if [[ $failed -ne 0 ]]; then
      for f in "$work/$kind-$round".*; do echo "== $f"; cat "$f"; done
      fail "$kind, round $round: $failed of 8 processes failed"
    fi
    for i in 1 3 5 7; do
      grep -q "^mscp/kxc00 ([0-9]* bytes): $(pace_der_hex "$card/rsa.crt")$" "$work/$kind-$round.$i" ||
        { cat "$work/$kind-$round.$i"; fail "$kind, round $round: process $i read a wrong certificate"; }
    done
    timeout 120 "$host" --library "$library" --reader "$reader" main-job >"$work/$kind-$round.after" 2>&1 ||
      { cat "$work/$kind-$round.after"; fail "$kind, round $round: the following main job failed"; }
    diff "$work/$kind.files" <(files_of "$work/$kind-$round.after") ||
      fail "$kind, round $round: the following run does not read the files as the card holds them"
    diff <(listing_of "$work/$kind.reference") <(listing_of "$work/$kind-$round.after") ||
      fail "$kind, round $round: the following run lists the files in another order"
    card_out
    echo "$kind, round $round: 8 of 8 succeeded, the following run byte-equal"
  done
}

bash "$make_varesk" "$work/clear" >/dev/null
scenario "$work/clear"
check_card clear "$work/clear"

# Under secure messaging: the card answers only protected commands after PACE with its CAN.
printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' "\"DefaultCANValue\"=\"$pace_can\"" \
  '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
  '"EnableForceSM"=dword:00000001' >"$work/settings.reg"
export TESSEL_REGISTRY_FILE="$work/settings.reg"
bash "$make_varesk" "$work/pace" "$pace_can" --pace-required >/dev/null
scenario "$work/pace"
check_card pace "$work/pace"
pace_check_counters "$work/cardsim.log" || fail "a protected command with a wrong counter"
echo "concurrent hosts over PC/SC as expected"
