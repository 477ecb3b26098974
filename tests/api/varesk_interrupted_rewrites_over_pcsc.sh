#!/usr/bin/env bash
# Rewrites of the simulated Varesk card cut at every UPDATE BINARY, through the real library and real PC/SC: a key
# generation (RSA and P-256), an import, an enrolment, a certificate deleted, a container deleted (one in the middle
# of the card's directories) and a PIN change. For each write k of each rewrite the simulator holds the card before
# write k; in one column the host is killed there (the held command is then refused, nothing written), in the other
# the card is taken out of the reader and put back with what was written. Afterwards openssl asn1parse reads every
# directory file whole, OpenSC's pkcs15-tool --dump reads the card without an error, and a new process of the
# library lists the card's containers; after the next successful write and the removal of what the case created,
# OpenSC's dump is that of the untouched card: nothing half-made is left and the card's own objects are all there.
# Usage: varesk_interrupted_rewrites_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK (TESSEL_REWRITES: some rewrites only)
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
varesk_work "varesk interrupted rewrites over PC/SC"
faults="$work/faults"
: >"$faults"
python3 - "$card/scenario.json" "$faults" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    scenario = json.load(f)
scenario["faultFile"] = sys.argv[2]
with open(sys.argv[1], "w") as f:
    json.dump(scenario, f)
EOF
card_in "$cardsim" "$card/scenario.json" cardsim.log || fail "no card in the reader"
run() { timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" "$@"; }
pin=123456
. "$checks_dir/opensc-checks.sh"
# The simulator's log lines so far, to wait for the next one.
log_lines() { wc -l <cardsim.log; }
# wait_log FROM TEXT PID: waits (bounded) until the simulator logs TEXT after line FROM, or the process PID ends;
# 0 when the line came.
wait_log() {
  local from="$1" text="$2" pid="$3" _
  for _ in $(seq 1 600); do
    tail -n +"$((from + 1))" cardsim.log | grep -qF "$text" && return 0
    kill -0 "$pid" 2>/dev/null || { tail -n +"$((from + 1))" cardsim.log | grep -qF "$text" && return 0; return 1; }
    sleep 0.05
  done
  fail "neither the simulator nor the host went on"
}
# wait_empty: PC/SC sees the reader without a card (bounded).
wait_empty() {
  local _
  for _ in $(seq 1 200); do
    reader_has_card "$host" "Virtual PCD 00 00" || return 0
    sleep 0.05
  done
  fail "the card never left the reader"
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out imported.pem 2>/dev/null
openssl rsa -in imported.pem -outform MSBLOB -out imported.blob 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out imported2.pem 2>/dev/null
openssl rsa -in imported2.pem -outform MSBLOB -out imported2.blob 2>/dev/null
enroll2=(enroll 2 --existing --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Interrupted" --pin "$pin")

dump untouched.dump "the untouched card"
directories_whole "the untouched card"

# Each rewrite: the steps that prepare it, the rewrite itself, and the steps that end the case (the next
# successful write, then the removal of what the case made; steps that find nothing left to remove may fail).
# The PIN change's case ends with the PIN changed back, from whichever PIN the card holds.
prepare() {
  case "$1" in
    certificate-delete) run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null && run "${enroll2[@]}" >/dev/null 2>&1 ;;
    container-delete) run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null &&
                        run generate 3 --key-spec 3 --pin "$pin" >/dev/null ;;
    enrolment) run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null ;;
    # The authentication directory takes the time of the change to the second: a change in the second of the one
    # before would write nothing. The next second is waited for.
    pin-change) local now
                now="$(date +%s)"
                while [[ "$(date +%s)" == "$now" ]]; do sleep 0.05; done ;;
    *) true ;;
  esac
}
# The rewrite's arguments of the host program, in the array args.
rewrite_args() {
  case "$1" in
    generate-rsa) args=(generate 2 --key-spec 1 --key-size 2048 --pin "$pin") ;;
    generate-ec) args=(generate 2 --key-spec 3 --pin "$pin") ;;
    import) args=(import 2 imported.blob --key-spec 1 --pin "$pin") ;;
    enrolment) args=("${enroll2[@]}") ;;
    certificate-delete) args=(rm mscp/kxc02 --pin "$pin") ;;
    container-delete) args=(delete 2 --pin "$pin") ;;
    pin-change) args=(change --pin "$pin" --new-pin 654321) ;;
  esac
}
rewrite() { rewrite_args "$1"; run "${args[@]}"; }
# remove_created LABEL: takes off the card what the cases created, whatever index a process gives it: the certificate
# files and the containers beyond the card's own two (0 and 1), as the next process lists them.
remove_created() {
  local file index
  for file in $(run ls mscp | sed -n 's|^mscp/\(k[sx]c[0-9A-F][0-9A-F]\)$|\1|p'); do
    [[ "${file:3}" == 00 || "${file:3}" == 01 ]] && continue
    run rm "mscp/$file" --pin "$pin" >/dev/null || fail "$1: mscp/$file not deleted"
  done
  for index in $(run cat mscp/cmapfile | sed -n 's/^  record \([0-9][0-9]\): ".*", flags 0x0[13] (valid.*/\1/p'); do
    [[ "$index" == 00 || "$index" == 01 ]] && continue
    run delete "$((10#$index))" --pin "$pin" >/dev/null || fail "$1: container $index not deleted"
  done
}
# finish NAME LABEL NEXT: with NEXT the next successful write (the rewrite again; an import of another key; a
# deletion's case deletes again what may be left), then the removal of all the case made.
finish() {
  local next="$3"
  if [[ -n "$next" ]]; then
    case "$1" in
      import) run import 2 imported2.blob --key-spec 1 --pin "$pin" >/dev/null || fail "$2: the next import failed" ;;
      certificate-delete | container-delete) rewrite "$1" >/dev/null 2>&1 || true ;;
      pin-change) run change --pin 654321 --new-pin "$pin" >/dev/null 2>&1 ||
                    run change --pin "$pin" --new-pin "$pin" >/dev/null || fail "$2: no PIN change after the cut" ;;
      *) rewrite "$1" >next.txt 2>&1 || { cat next.txt; fail "$2: the next $1 failed"; } ;;
    esac
  elif [[ "$1" == pin-change ]]; then
    run change --pin 654321 --new-pin "$pin" >/dev/null || fail "$2: the PIN not changed back"
  fi
  remove_created "$2"
}

cases=0
for name in ${TESSEL_REWRITES:-generate-rsa generate-ec import enrolment certificate-delete container-delete pin-change}; do
  for how in kill pull; do
    k=1
    while :; do
      label="$name, $how before write $k"
      echo "$label"
      prepare "$name" || fail "$label: not prepared"
      from="$(log_lines)"
      if [[ "$how" == kill ]]; then
        printf 'updateBinary %d HOLD\n' "$k" >"$faults"
        # The host itself in the background, so that the kill reaches it.
        rewrite_args "$name"
        "$host" --library "$library" --reader "Virtual PCD 00 00" "${args[@]}" >host.txt 2>&1 &
        pid=$!
        if wait_log "$from" "command held" "$pid"; then
          kill -KILL "$pid" 2>/dev/null || true
          wait "$pid" 2>/dev/null || true
          : >"$faults"
          kill -USR1 "$sim"
          wait_log "$from" "command let go" "$sim" || fail "$label: the held command was not let go"
        fi
      else
        printf 'updateBinary %d PULL\n' "$k" >"$faults"
        rewrite_args "$name"
        "$host" --library "$library" --reader "Virtual PCD 00 00" "${args[@]}" >host.txt 2>&1 &
        pid=$!
        if wait_log "$from" "card taken out" "$pid"; then
          wait "$pid" 2>/dev/null && fail "$label: the host reports success with the card taken out"
          wait_empty
          : >"$faults"
          kill -USR1 "$sim"
          wait_for_card "$host" || fail "$label: the card did not come back"
        fi
      fi
      : >"$faults"
      if ! tail -n +"$((from + 1))" cardsim.log | grep -Eq 'command held|card taken out'; then
        # Fewer than k writes: the rewrite went through uncut, which ends this column.
        wait "$pid" || { cat host.txt; fail "$label: the rewrite failed without a cut"; }
        finish "$name" "$label" ""
        dump after.dump "$label, uncut"
        diff untouched.dump after.dump >/dev/null || { diff untouched.dump after.dump || true; fail "$label: the card differs"; }
        [[ $k -gt 1 ]] || fail "$name wrote nothing"
        break
      fi
      cases=$((cases + 1))
      directories_whole "$label"
      dump cut.dump "$label"
      run containers >containers.txt 2>&1 || { cat containers.txt; fail "$label: a new process cannot list the containers"; }
      run ls mscp >/dev/null || fail "$label: a new process cannot list mscp"
      finish "$name" "$label" next
      directories_whole "$label, after the next write"
      dump after.dump "$label, after the next write"
      diff untouched.dump after.dump >/dev/null ||
        { diff untouched.dump after.dump || true; fail "$label: after the next write the card is not the untouched one"; }
      k=$((k + 1))
    done
  done
done
echo "varesk interrupted rewrites over PC/SC as expected ($cases cuts)"
