#!/usr/bin/env bash
# Eight host processes at once on one simulated Varesk card, through the real library and real PC/SC, each holding
# the card transaction around every minidriver call as the smart-card providers do: half read the certificates,
# half verify the user PIN; three rounds on an empty shared cache, in clear and on a card that answers only under
# secure messaging (PACE with the CAN). Every process succeeds, and a following run lists every file in the same
# order and reads it byte for byte as a clean process lists and reads it from the card.
# Then a soak on each card: twelve hosts at once, each in a loop for TESSEL_SOAK_SECONDS (15 by default; 60 for a
# full soak), in turn reading the RSA certificate, verifying the user PIN and signing with the RSA key after it
# (the signature checked by openssl); no operation may fail, and a following run again reads what a clean one does.
# Usage: varesk_concurrent_hosts_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (inside run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/host-checks.sh"
own_keyring "$@"
source "$here/varesk-pace-checks.sh"
card_test "concurrent hosts over PC/SC"
soak_seconds="${TESSEL_SOAK_SECONDS:-15}"
[[ "$soak_seconds" =~ ^[0-9]+$ ]] || fail "TESSEL_SOAK_SECONDS is not a number of seconds: $soak_seconds"
rsa_hex=""
echo "a document to sign" >"$work/doc.txt"
openssl dgst -sha256 -binary "$work/doc.txt" >"$work/doc.sha256"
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

# soak_host NAME I DEADLINE: one host of the soak, operation after operation until the time DEADLINE (seconds
# since the epoch); one line per operation in $work/NAME.soak.I ("ok OP" or "FAIL OP"), a failure's output in
# $work/NAME.fail.I.
soak_host() {
  local name="$1" i="$2" deadline="$3" n=0 op ok
  local out="$work/$name.soak.$i" tmp="$work/$name.tmp.$i" sig="$work/$name.sig.$i"
  local host_run=(timeout 120 "$host" --library "$library" --reader "$reader")
  : >"$out"
  while (( $(date +%s) < deadline )); do
    ok=1
    case $(( (n + i) % 3 )) in
      0) op="read"
         "${host_run[@]}" cat mscp/kxc00 >"$tmp" 2>&1 && grep -q "^mscp/kxc00 ([0-9]* bytes): $rsa_hex$" "$tmp" ||
           ok=0 ;;
      1) op="verify"
         "${host_run[@]}" verify 1 --pin 123456 >"$tmp" 2>&1 || ok=0 ;;
      2) op="sign"
         rm -f "$sig"
         "${host_run[@]}" sign 0 "$work/doc.txt" --pin 123456 --out "$sig" >"$tmp" 2>&1 &&
           openssl pkeyutl -verify -pubin -inkey "$work/$name.pub" -in "$work/doc.sha256" -sigfile "$sig" \
             -pkeyopt digest:sha256 >>"$tmp" 2>&1 || ok=0 ;;
    esac
    if (( ok )); then
      echo "ok $op" >>"$out"
    else
      echo "FAIL $op" >>"$out"
      { echo "== $op"; cat "$tmp"; } >>"$work/$name.fail.$i"
    fi
    n=$((n + 1))
  done
}

# soak NAME CARD: twelve hosts at once for $soak_seconds on the card in the reader; fails on any failed operation.
soak() {
  local name="$1" card="$2" i pids=() total failed
  rsa_hex="$(der_hex "$card/rsa.crt")"
  openssl x509 -in "$card/rsa.crt" -noout -pubkey >"$work/$name.pub"
  local from=$(( $(wc -l <"$work/commands.log") + 1 ))
  local deadline=$(( $(date +%s) + soak_seconds ))
  for i in $(seq 1 12); do
    soak_host "$name" "$i" "$deadline" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}"; done
  total=$(cat "$work/$name".soak.* | wc -l)
  failed=$(cat "$work/$name".soak.* | grep -c '^FAIL' || true)
  echo "$name soak: 12 hosts for ${soak_seconds} s, $total operations ($(cat "$work/$name".soak.* | grep -c 'ok read' || true) reads," \
    "$(cat "$work/$name".soak.* | grep -c 'ok verify' || true) verifications, $(cat "$work/$name".soak.* | grep -c 'ok sign' || true) signatures), $failed failed"
  (( total > 0 )) || fail "$name soak: no operation ran"
  if (( failed )); then
    cat "$work/$name".fail.* | head -n 60
    fail "$name soak: $failed of $total operations failed"
  fi
  # In clear the card's own log shows why a signature would fail: another host's deauthentication (VERIFY with
  # P1 FF) between a host's verification of the user PIN and its INTERNAL AUTHENTICATE. Each host holds one
  # transaction from its PIN to its deauthentication, so none comes between.
  if [[ "$name" == clear ]]; then
    tail -n +"$from" "$work/commands.log" | awk '
      /^00200081/ && length($0) > 10 { verified = 1; next }
      /^0020FF81/ { verified = 0; next }
      /^00880000/ { signed++; if (!verified) bare++ }
      END {
        print "the card signed " signed + 0 " times, " bare + 0 " of them with the PIN dropped since its verification"
        exit (signed == 0 || bare != 0)
      }' || fail "$name soak: a signature on the card without the PIN verified in the same transaction"
  fi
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
  grep -q "^mscp/kxc00 ([0-9]* bytes): $(der_hex "$card/rsa.crt")$" "$work/$kind.files" ||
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
      grep -q "^mscp/kxc00 ([0-9]* bytes): $(der_hex "$card/rsa.crt")$" "$work/$kind-$round.$i" ||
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
  shm_clear
  start_card "$card"
  soak "$kind" "$card"
  timeout 120 "$host" --library "$library" --reader "$reader" main-job >"$work/$kind-soak.after" 2>&1 ||
    { cat "$work/$kind-soak.after"; fail "$kind: the main job after the soak failed"; }
  diff "$work/$kind.files" <(files_of "$work/$kind-soak.after") ||
    fail "$kind: the run after the soak does not read the files as the card holds them"
  diff <(listing_of "$work/$kind.reference") <(listing_of "$work/$kind-soak.after") ||
    fail "$kind: the run after the soak lists the files in another order"
  card_out
  echo "$kind, soak: the following run byte-equal"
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
