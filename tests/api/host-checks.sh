# Shell helpers of the host program's PIN and key tests over PC/SC (sourced, not run).

# The folder of these helpers (and of the tests' other sourced files), whatever the current directory later is.
checks_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The bytes of standard input as upper-case hex; openssl's colon-separated hex in the same form.
hexof() { od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }
upper() { tr -d ':\n' | tr a-f A-F; }
# Runs a command that must fail; its output stays in out.txt and err.txt of the current directory.
expect_fail() { if "$@" >out.txt 2>err.txt; then echo "expected a failure: $*"; exit 1; fi; }

# wait_for_card HOST [READER]: waits (bounded) until pcscd shows the reader (vpcd's first by default) with a
# card; 1 when it never does.
wait_for_card() {
  local host="$1" reader="${2:-Virtual PCD 00 00}" _
  for _ in $(seq 1 100); do
    reader_has_card "$host" "$reader" && return 0
    sleep 0.1
  done
  return 1
}

# reader_has_card HOST READER: PC/SC shows a card in the reader. The list is read whole before it is searched:
# under pipefail a grep that stops early would make the host die of SIGPIPE and the pipe report failure.
reader_has_card() {
  local list
  list="$("$1" readers 2>/dev/null)" || true
  grep -qF "$2: ATR" <<<"$list"
}

# card_in CARDSIM SCENARIO OUTPUT: the simulated card into the reader $reader (vpcd's first by default), its
# simulator's process id in $sim; 1 when PC/SC never shows it. Uses $host to ask PC/SC.
card_in() {
  "$1" --scenario "$2" >"$3" 2>&1 &
  sim=$!
  wait_for_card "$host" "${reader:-Virtual PCD 00 00}"
}

# own_keyring ARGS: the test goes on in a key ring of its own (run again under own-keyring.py), so that the
# passwords the library keeps for the logon session neither come from nor go to other runs.
own_keyring() {
  [[ -z "${TESSEL_OWN_KEYRING:-}" ]] || return 0
  TESSEL_OWN_KEYRING=1 exec python3 "$checks_dir/own-keyring.py" bash "$0" "$@"
}

# card_test NAME: what a test of a simulated card in vpcd's first reader ($reader) starts with: a work folder
# ($work), removed at exit unless TESSEL_KEEP_WORK is set, after the test's own at_exit (when it defines one) has
# run and the card of the simulator the test left running ($sim) has been taken out; fail MESSAGE, which names the
# test and ends it; and a runtime folder of the test's own for the library's shared cache.
card_test() {
  card_test_name="$1"
  work="$(mktemp -d)"
  sim=""
  reader="Virtual PCD 00 00"
  trap card_test_end EXIT
  fail() { echo "$card_test_name: $*" >&2; exit 1; }
  mkdir -m 700 "$work/run"
  export XDG_RUNTIME_DIR="$work/run"
  [[ -z "${TESSEL_KEEP_WORK:-}" ]] || echo "work folder: $work"
}
card_test_end() {
  if declare -F at_exit >/dev/null; then at_exit; fi
  card_out
  [[ -n "${TESSEL_KEEP_WORK:-}" ]] || rm -rf "$work"
}

# der_hex CERTIFICATE: a PEM certificate's DER bytes in upper-case hex.
der_hex() { openssl x509 -in "$1" -outform DER | hexof; }

# scenario_variant [--log] IN OUT [serial HEX | atr]: a copy of a card's scenario in OUT.json, with another serial
# number in D003 or another ATR (the last historical byte changed, the check byte made again); with --log, its
# commands logged to OUT.log.
scenario_variant() {
  local log=""
  if [[ "$1" == --log ]]; then log=1; shift; fi
  python3 - "$1" "$2" "${3:-}" "${4:-}" "$log" <<'PY2'
import json, sys
scenario = json.load(open(sys.argv[1]))
if sys.argv[5]:
    scenario["commandLog"] = sys.argv[2] + ".log"
if sys.argv[3] == "serial":
    serial = sys.argv[4]
    for f in scenario["files"]:
        if f["path"] == "3F00/D003":
            f["data"] = "5A%02X%s" % (len(serial) // 2, serial)
elif sys.argv[3] == "atr":
    atr = bytearray.fromhex(scenario["atr"])
    atr[-2] ^= 0x01
    check = 0
    for b in atr[1:-1]:
        check ^= b
    atr[-1] = check
    scenario["atr"] = atr.hex().upper()
json.dump(scenario, open(sys.argv[2] + ".json", "w"))
PY2
}

# varesk_work NAME: card_test NAME, then the work folder is the current directory and holds the card made by
# MAKE_VARESK ($make_varesk) in $work/card ($card).
varesk_work() {
  card_test "$1"
  cd "$work"
  bash "$make_varesk" "$work/card" >/dev/null
  card="$work/card"
}

# card_out: the card leaves the reader: its simulator ends, and PC/SC is waited for (bounded) until it sees the
# reader empty, as when a hand takes a card out (a card back within vpcd's poll would never have left for PC/SC).
card_out() {
  [[ -n "${sim:-}" ]] || return 0
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
  local _
  for _ in $(seq 1 100); do
    reader_has_card "$host" "${reader:-Virtual PCD 00 00}" || return 0
    sleep 0.05
  done
}

# A settings file that logs everything into DIR/logs; exported for the library.
log_everything() {
  local dir="$1"
  printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000006' \
    "\"LogPath\"=\"$dir/logs\"" > "$dir/settings.reg"
  mkdir -p "$dir/logs"
  export TESSEL_REGISTRY_FILE="$dir/settings.reg"
}

# The log of the whole run holds the entry point it names and none of the secrets given.
log_holds_no_secret() {
  local dir="$1" entry="$2" secret
  shift 2
  ls "$dir"/logs/*.log >/dev/null
  cat "$dir"/logs/*.log | tr -d '\000' > "$dir/all.log"
  [[ -s "$dir/all.log" ]] || { echo "no log written"; exit 1; }
  grep -q "$entry" "$dir/all.log"
  # Each secret also as the bytes of a command or an answer: spaced lower-case hex and plain hex.
  local spaced plain
  for secret in "$@"; do
    spaced="$(printf '%s' "$secret" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
    plain="$(printf '%s' "$secret" | hexof)"
    if grep -q -- "$secret" "$dir/all.log" || grep -qi -- "$spaced" "$dir/all.log" || grep -qi -- "$plain" "$dir/all.log"; then
      echo "the log holds a secret: $secret"
      exit 1
    fi
    # A long secret given in hex (a shared secret) also as its own bytes, spaced.
    if [[ ${#secret} -ge 16 && "$secret" =~ ^([0-9A-Fa-f]{2})+$ ]]; then
      spaced="$(printf '%s' "$secret" | sed 's/../& /g; s/ $//')"
      if grep -qi -- "$spaced" "$dir/all.log"; then echo "the log holds a secret: $secret"; exit 1; fi
    fi
  done
}

# Collects the library's event-log datagrams into FILE, one a line, from a socket of its own (exported
# for the library); the listener's process id goes to events_pid. Waits (bounded) until it listens.
collect_events() {
  local socket="$1" file="$2" _
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", 0) as f:
    while True:
        f.write(s.recv(65536) + b"\n")
' "$socket" "$file" &
  events_pid=$!
  for _ in $(seq 1 50); do [[ -S "$socket" ]] && break; sleep 0.1; done
  export TESSEL_EVENTLOG_SOCKET="$socket"
}

# The following checks run the host program through the array h of the calling script, in its directory.

# Reads the certificate of each container file given as FILE:NAME (mscp/FILE) into NAME.crt and its public key
# into NAME.pub.
read_card_certificates() {
  local c
  for c in "$@"; do
    "${h[@]}" cat "mscp/${c%%:*}" | sed -n '/BEGIN CERT/,/END CERT/p' > "${c##*:}.crt"
    openssl x509 -in "${c##*:}.crt" -noout -pubkey > "${c##*:}.pub"
  done
}

# The SHA-256 of a document signed by the card: by the RSA key of container 0 with PKCS #1 v1.5 and with PSS,
# by the EC key of container 1 with ECDSA, each verified by openssl pkeyutl against RSAPUB or ECPUB; a wrong
# PIN signs nothing. RSA, PSS and EC are the sign commands' PIN options, split at spaces.
# Usage: check_signatures RSAPUB ECPUB RSA PSS EC
check_signatures() {
  local rsapub="$1" ecpub="$2" rsa="$3" pss="$4" ec="$5"
  echo "a document to sign" > doc.txt
  openssl dgst -sha256 -binary doc.txt > doc.sha256
  # shellcheck disable=SC2086
  "${h[@]}" sign 0 doc.txt $rsa --out rsa.sig
  openssl pkeyutl -verify -pubin -inkey "$rsapub" -in doc.sha256 -sigfile rsa.sig -pkeyopt digest:sha256
  # shellcheck disable=SC2086
  "${h[@]}" sign 0 doc.txt --pss $pss --out pss.sig
  openssl pkeyutl -verify -pubin -inkey "$rsapub" -in doc.sha256 -sigfile pss.sig -pkeyopt digest:sha256 \
    -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32
  # shellcheck disable=SC2086
  "${h[@]}" sign 1 doc.txt $ec --out ec.sig
  openssl pkeyutl -verify -pubin -inkey "$ecpub" -in doc.sha256 -sigfile ec.sig
  # shellcheck disable=SC2086
  expect_fail "${h[@]}" sign 0 doc.txt $rsa --pin 000000 --out no.sig
}

# ECDH agreement by the card's key of container 2 with a fresh openssl peer, and the derivations from it,
# each equal to openssl's: pkeyutl -derive hashed, mac (HMAC), kdf (TLS1-PRF, SSKDF). ECDHPUB is the card
# key's public key; the shared secret is left in z (hex) for the caller's log check.
# Usage: check_derivations ECDHPUB PIN
check_derivations() {
  local ecdhpub="$1" pin="$2" got want seed
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem
  openssl pkey -in peer.pem -pubout -out peer.pub
  openssl pkeyutl -derive -inkey peer.pem -peerkey "$ecdhpub" -out z.bin
  z="$(hexof < z.bin)"
  got="$("${h[@]}" derive 2 peer.pub --kdf HASH --hash SHA256 --pin "$pin")"
  [[ "$got" == "$(openssl dgst -sha256 -binary z.bin | hexof)" ]] || { echo "HASH: $got"; exit 1; }
  got="$("${h[@]}" derive 2 peer.pub --kdf HMAC --hash SHA256 --hmac-key 0b0b0b0b --pin "$pin")"
  want="$(openssl mac -digest SHA256 -macopt hexkey:0b0b0b0b -in z.bin HMAC | upper)"
  [[ "$got" == "$want" ]] || { echo "HMAC: $got != $want"; exit 1; }
  seed=000102030405060708090a0b0c0d0e0f
  got="$("${h[@]}" derive 2 peer.pub --kdf TLS_PRF --label "key expansion" --seed "$seed" --pin "$pin")"
  want="$(openssl kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt "hexsecret:$z" \
    -kdfopt "hexseed:$(printf 'key expansion' | hexof)$seed" TLS1-PRF | upper)"
  [[ "$got" == "$want" ]] || { echo "TLS_PRF: $got != $want"; exit 1; }
  got="$("${h[@]}" derive 2 peer.pub --kdf SP800_56A_CONCAT --hash SHA256 --other-info a1b2c3 --pin "$pin")"
  want="$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt "hexkey:$z" -kdfopt hexinfo:a1b2c3 SSKDF | upper)"
  [[ "$got" == "$want" ]] || { echo "SSKDF: $got != $want"; exit 1; }
}
