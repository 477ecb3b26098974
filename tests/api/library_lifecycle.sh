#!/usr/bin/env bash
# The library in a plain host process with real settings: a registry store (empty, with logging, or
# malformed), a configuration file with values that do not read, and a host that exits without
# unloading the library or unloads it first. Every run must end cleanly, with the exit lines in the log.
# Usage: library_lifecycle.sh HOST LIBRARY
set -euo pipefail
host="$1"; library="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
mkdir -m 700 "$dir/logs" "$dir/appdata"
export TESSEL_COMMON_APPDATA="$dir/appdata"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Runs the host; its status and output must be those of a clean run (SCARD_E_INVALID_PARAMETER for the
# missing CARD_DATA).
run() {
  local out rc=0
  out="$(TESSEL_REGISTRY_FILE="$1" timeout 20 "$host" "$library" "${@:2}" 2>&1)" || rc=$?
  local expected=80100004
  [[ " ${*:2} " == *" --no-acquire "* ]] && expected=""
  [[ $rc -eq 0 && "$out" == "$expected" ]] || fail "host with store $(basename "$1") ${*:2}: status $rc, output: $out"
}
store() {  # store NAME LINES...: a store file readable by its owner only
  local path="$dir/$1"; shift
  printf '%s\n' "$@" >"$path"
  chmod 600 "$path"
}
log_of_last_run() { ls -t "$dir"/logs/*.log 2>/dev/null | head -n 1 || true; }
expect_line() {  # expect_line FILE PATTERN: one line matches
  grep -q -E -- "$2" "$1" || fail "no line '$2' in $(basename "$1")"
}

echo "-- an empty store"
store empty.reg REGEDIT4
run "$dir/empty.reg"

echo "-- logging on, the host exits without unloading"
logging=(REGEDIT4 "" '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000004'
         "\"LogPath\"=\"$dir/logs\"")
store logging.reg "${logging[@]}"
run "$dir/logging.reg"
log="$(log_of_last_run)"
[[ -n "$log" ]] || fail "no log file"
if [[ -n "$log" ]]; then
  expect_line "$log" 'tessel-minidriver-varesk \(64 bit;'
  expect_line "$log" ' loaded \['
  expect_line "$log" 'CardAcquireContext\(0x80100004 ERROR\)'
  expect_line "$log" 'DLL PROCESS DETACH \(Process terminating\)$'
  expect_line "$log" ' unloaded \(Process terminating\)'
  rm -f "$log"
fi

echo "-- logging on, the host unloads the library before any acquisition"
run "$dir/logging.reg" --unload --no-acquire
log="$(log_of_last_run)"
if [[ -n "$log" ]]; then
  expect_line "$log" 'DLL PROCESS DETACH \(Dll Unloading Only\)$'
  expect_line "$log" ' unloaded \(Dll Unloading Only\)'
  rm -f "$log"
else
  fail "no log file"
fi

# The first acquisition starts the reader watchers and pins the library, so that no thread of it outlives
# its code: the host's unload then leaves it loaded, and it detaches cleanly when the process ends.
echo "-- logging on, the host unloads the library after an acquisition"
run "$dir/logging.reg" --unload
log="$(log_of_last_run)"
if [[ -n "$log" ]]; then
  expect_line "$log" 'CardAcquireContext\(0x80100004 ERROR\)'
  expect_line "$log" 'DLL PROCESS DETACH \(Process terminating\)$'
  expect_line "$log" ' unloaded \(Process terminating\)'
  rm -f "$log"
else
  fail "no log file"
fi

# The log's name is predictable from the program's name and the process id: whoever can create files in the log
# folder can put something there before the host starts. The library then logs nowhere: it neither waits on a
# FIFO nor writes through a link, and the host reaches its first entry point.
echo "-- a FIFO, a link, a link loop, a folder and a device at the log's name"
printf 'untouched\n' >"$dir/victim"
for kind in fifo link dangling loop folder device; do
  rc=0
  # The shell makes the name with its own process id, then becomes the host, which keeps that id.
  out="$(TESSEL_REGISTRY_FILE="$dir/logging.reg" timeout 20 bash -c '
      name="$1/minidriver_varesk_$(basename "$2")_$(printf %08x $$).log"
      case "$3" in
        fifo) mkfifo "$name" ;;
        link) ln -s "$4/victim" "$name" ;;
        dangling) ln -s "$4/missing" "$name" ;;
        loop) ln -s "$name.loop" "$name" && ln -s "$name" "$name.loop" ;;
        folder) mkdir "$name" ;;
        device) mknod "$name" c 1 3 2>/dev/null || exit 77 ;;
      esac || exit 3
      exec "$2" "$5"' _ "$dir/logs" "$host" "$kind" "$dir" "$library" 2>&1)" || rc=$?
  if [[ $rc -eq 77 ]]; then
    echo "   $kind: skipped (no device can be made here)"
  elif [[ $rc -ne 0 || "$out" != 80100004 ]]; then
    fail "$kind at the log's name: status $rc, output: $out"
  fi
  rm -rf "$dir"/logs/*
done
[[ "$(cat "$dir/victim")" == untouched ]] || fail "the link's target was written: $(cat "$dir/victim")"
[[ ! -e "$dir/missing" ]] || fail "a file was made at the dangling link's target"

# Without a system bus (no logind to report session events) the library loads, acquires and exits as
# anywhere else; so it does with a bus socket that never answers.
echo "-- no system bus, and a system bus that never answers"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" run "$dir/logging.reg" --unload
rm -f "$dir"/logs/*.log
python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4); time.sleep(60)' \
  "$dir/silent-bus" &
silent=$!
for _ in $(seq 50); do [[ -S "$dir/silent-bus" ]] && break; sleep 0.1; done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/silent-bus" run "$dir/logging.reg"
kill "$silent" 2>/dev/null || true
wait "$silent" 2>/dev/null || true
rm -f "$dir"/logs/*.log

echo "-- a malformed store and values that do not read, with logging from the configuration file"
store malformed.reg "${logging[@]}" 'this is no registry line'
mkdir -p "$dir/appdata/Corvane/TesselClassic"
cat >"$dir/appdata/Corvane/TesselClassic/tessel.cfg" <<XML
<Settings>
  <Property Name="LogLevel">4</Property>
  <Property Name="LogPath">$dir/logs</Property>
  <Property Name="PinPadTimeoutDelay">abc</Property>
  <Property Name="CredentialSMEntryTimeout">99999999999</Property>
  <Property Name="SMMode">PACEE</Property>
</Settings>
XML
chmod 600 "$dir/appdata/Corvane/TesselClassic/tessel.cfg"
run "$dir/malformed.reg"
log="$(log_of_last_run)"
if [[ -n "$log" ]]; then
  cat "$log"
  expect_line "$log" "Registry store $dir/malformed.reg ignored: line 6: "
  [[ "$(grep -c 'Registry store' "$log")" -eq 1 ]] || fail "the store's problem is not reported exactly once"
  expect_line "$log" "tessel.cfg: PinPadTimeoutDelay 'abc' is not a number; read as 0$"
  expect_line "$log" "tessel.cfg: CredentialSMEntryTimeout '99999999999' is out of range; read as 0$"
  expect_line "$log" "tessel.cfg: SMMode 'PACEE' names none of ISO, OPACITY, PACE, CHIP_AUTH, SCP07; the default is used$"
  expect_line "$log" ' unloaded \(Process terminating\)'
else
  fail "no log file"
fi

[[ $failed -eq 0 ]] && echo "every host run ended cleanly"
exit $failed
