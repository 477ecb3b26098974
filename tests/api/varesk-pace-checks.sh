# Sourced by the tests that read the simulated Varesk card which answers only under secure messaging, through
# the real library on Linux and the real DLLs under Wine: the card, and what its command log and the host's
# output must show.

# The card's CAN, and one that is not the card's.
pace_can=482915
pace_wrong_can=731604

# pace_make_card MAKE_VARESK DIR: the card in DIR/card (keys and certificates by openssl), which refuses in clear
# all but SELECT, the reading of EF.CardAccess and PACE; DIR/card/logged.json is its scenario with every command
# the card receives written to DIR/commands.log.
pace_make_card() {
  bash "$1" "$2/card" "$pace_can" --pace-required >/dev/null
  python3 - "$2/card/scenario.json" "$2/card/logged.json" "$2/commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
assert scenario["pace"]["required"] is True
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
}

# pace_check_log LOG FROM [taken-over]: the commands of LOG from line FROM on hold a PACE run with the CAN
# (MSE:Set AT for the card's protocol and password reference 2, then the four General Authenticate steps, the
# first three chained), protected commands after it (CLA with bits 0x0C), among them READ BINARY, and no command
# in clear after the run but SELECT and the reading of EF.CardAccess (and the reader's own, class FF). With
# "taken-over" the process takes over the session another one opened: its first command to the card is protected
# with the keys from the shared cache; where the card has lost the session meanwhile (the reader powered it down
# between the processes) it answers so, and PACE runs once more, at most once. Among its protected commands is
# VERIFY. Prints what is wrong and returns 1.
pace_check_log() {
  tail -n +"$2" "$1" | awk -v takenOver="${3:-}" '
    function fail(why) { print "command log: " why; bad = 1 }
    {
      if (takenOver != "" && !first && substr($0, 1, 2) != "FF") {
        first = 1
        if (substr($0, 2, 1) !~ /[CDEF]/) fail("the first command does not take over the session: " $0)
        else paced = 1
      }
      cla = substr($0, 1, 2); ins = substr($0, 3, 2); p1 = substr($0, 5, 2)
      sm = cla != "FF" && substr(cla, 2, 1) ~ /[CDEF]/
      if (ins == "22" && substr($0, 5, 4) == "C1A4") {
        # MSE:Set AT: the protocol object identifier and the CAN reference.
        if ($0 !~ /^0022C1A4..800A04007F00070202040202830102/) fail("an MSE:Set AT not for the CAN: " $0)
        mse++; ga = 0; next
      }
      if (ins == "86") {
        if (!mse) fail("General Authenticate before MSE:Set AT")
        ga++
        if (ga <= 3 && cla != "10") fail("General Authenticate step " ga " not chained: " $0)
        if (ga == 4) { if (cla != "00") fail("the last General Authenticate chained: " $0); paced = 1 }
        next
      }
      if (cla == "FF") next
      if (ins == "A4") { selected = $0; if (sm) protected++; next }
      if (sm) {
        if (!paced) fail("a protected command before PACE: " $0)
        protected++; if (ins == "B0") reads++; if (ins == "20") verifies++
        next
      }
      if (ins == "B0" && (p1 == "9C" || selected ~ /011C$/ || selected ~ /011C00$/)) next
      if (paced) fail("a command in clear after PACE: " $0)
    }
    END {
      if (!paced) fail("no complete PACE run")
      if (takenOver != "" && mse > 1) fail(mse " PACE runs after taking over the session")
      if (takenOver == "" && !reads) fail("no protected READ BINARY")
      if (takenOver != "" && !verifies) fail("no protected VERIFY")
      if (!bad && takenOver == "") printf "command log: PACE with the CAN, then %d protected commands, %d of them READ BINARY\n", protected, reads
      if (!bad && takenOver != "")
        printf "command log: the session taken over (%d PACE run after), %d protected commands, %d of them VERIFY\n",
               mse, protected, verifies
      exit bad
    }'
}

# pace_check_main_job OUTPUT CARD_DIR: the main job printed the card's files, its RSA container, and the two
# certificates byte for byte as openssl made them for the card. Prints the first line missing and returns 1.
pace_check_main_job() {
  local line
  for line in '^cardid (16 bytes): ' '^cardapps (8 bytes): 6D73637000000000$' \
              '^container 00: key-exchange key of 2048 bits$' \
              "^mscp/kxc00 ([0-9]* bytes): $(der_hex "$2/rsa.crt")$" \
              "^mscp/ksc01 ([0-9]* bytes): $(der_hex "$2/ec.crt")$"; do
    grep -q "$line" "$1" || { echo "no line ${line:0:60}"; return 1; }
  done
  return 0
}

# pace_make_refusing_card MAKE_VARESK DIR: as pace_make_card, a card in DIR/card whose EF.CardAccess offers its
# domain parameters but which refuses them in MSE:Set AT (6A80), as a card does with parameters it does not support.
pace_make_refusing_card() {
  pace_make_card "$1" "$2"
  python3 - "$2/card/logged.json" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["pace"]["refusedParameterIds"] = [scenario["pace"].get("parameterId", 13)]
json.dump(scenario, open(sys.argv[1], "w"))
PY
}

# pace_check_failed_run OUTPUT STATUS LOG FROM WHAT: a host run whose PACE run failed (for WHAT) ended with a
# clear error, printed no file, and the card saw exactly one PACE run and no protected command after it.
pace_check_failed_run() {
  [[ "$2" -ne 0 ]] || { echo "$5: the host run succeeded"; return 1; }
  if grep -qE '^(cardid|cardcf|cardapps|mscp/[a-z0-9]+) \(' "$1"; then
    echo "$5: a file was read"
    return 1
  fi
  grep -qE '^tessel-host: Card[A-Za-z]+ failed: 0x[0-9A-F]{8} \((SCARD|ERROR)_[A-Z_]+\)' "$1" ||
    { echo "$5: no error named:"; cat "$1"; return 1; }
  # CLA FF is the reader's own class (its pseudo-commands), not secure messaging.
  if tail -n +"$4" "$3" | grep -qE '^[0-9A-E][CDEF]'; then
    echo "$5: a protected command reached the card after a failed PACE run"
    return 1
  fi
  local runs
  runs=$(tail -n +"$4" "$3" | grep -cE '^0022C1A4' || true)
  [[ $runs -ge 1 ]] || { echo "$5: no PACE run"; return 1; }
  # One failed run per acquisition: a card object does not run PACE again on what the card refused.
  [[ $runs -eq 1 ]] || { echo "$5: PACE was run $runs times"; return 1; }
  return 0
}

# pace_check_wrong_can OUTPUT STATUS LOG FROM: a host run with the wrong CAN failed cleanly (the run ends at the
# token, and the refused CAN is not tried again).
pace_check_wrong_can() {
  pace_check_failed_run "$1" "$2" "$3" "$4" "a wrong CAN"
}

# pace_check_counters SIMULATOR_LOG: the card never refused a protected command for its MAC, as it does when a
# process takes over a session with a counter that is not the session's.
pace_check_counters() {
  if grep -q 'the MAC of a protected command does not verify' "$1"; then
    echo "the card refused a protected command for its MAC (a wrong counter):"
    cat "$1"
    return 1
  fi
  return 0
}
