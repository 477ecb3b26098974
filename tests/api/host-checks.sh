# Shell helpers of the host program's PIN and key tests over PC/SC (sourced, not run).

# The bytes of standard input as upper-case hex; openssl's colon-separated hex in the same form.
hexof() { od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }
upper() { tr -d ':\n' | tr a-f A-F; }
# Runs a command that must fail; its output stays in out.txt and err.txt of the current directory.
expect_fail() { if "$@" >out.txt 2>err.txt; then echo "expected a failure: $*"; exit 1; fi; }

# Waits (bounded) until pcscd shows the simulator's reader with a card.
wait_for_card() {
  local host="$1" _
  for _ in $(seq 1 100); do
    "$host" readers 2>/dev/null | grep -q 'Virtual PCD 00 00: ATR' && return 0
    sleep 0.1
  done
  return 0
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
