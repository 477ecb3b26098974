#!/usr/bin/env bash
# The host program without a PC/SC service (a client socket that no daemon serves): the error says so,
# on standard error only; an access condition that is neither a known name nor a known number is
# refused before any PC/SC call.
# Usage: host_command_line.sh HOST
set -euo pipefail
host="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export PCSCLITE_CSOCK_NAME="$dir/no-daemon.comm"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# run NAME EXPECTED_STATUS ARGS...: standard output and error into $dir/NAME.out and .err
run() {
  local name="$1" expected="$2" rc=0
  shift 2
  timeout 20 "$host" "$@" >"$dir/$name.out" 2>"$dir/$name.err" || rc=$?
  [[ $rc -eq $expected ]] || fail "$name: status $rc, expected $expected ($(cat "$dir/$name.err"))"
}

run readers 1 readers
grep -q -x 'tessel-host: SCardEstablishContext failed: 0x8010001D (SCARD_E_NO_SERVICE): no PC/SC service is running' \
  "$dir/readers.err" || fail "readers: $(cat "$dir/readers.err")"
[[ ! -s "$dir/readers.out" ]] || fail "readers wrote to standard output: $(cat "$dir/readers.out")"

run cat 1 --verbose cat cardid
grep -q 'no PC/SC service is running' "$dir/cat.err" || fail "cat: $(cat "$dir/cat.err")"
[[ ! -s "$dir/cat.out" ]] || fail "cat wrote to standard output"

for args in "mkfile f bogus" "mkfile f 7" "mkfile f -1" "mkfile f 1x" "mkfile f everyonereaduserwriteac" \
            "mkfile f UserCreateDeleteDirAc" "mkdir d 3" "mkdir d UserReadWriteAc" "mkdir d ''"; do
  eval "set -- $args"
  run condition 2 "$@"
  grep -q "is not an access condition; known: " "$dir/condition.err" || fail "$args: $(cat "$dir/condition.err")"
  grep -q "PC/SC" "$dir/condition.err" && fail "$args reached PC/SC before the argument was checked"
done
# Known names and numbers pass the check and go on to the card (here: no service).
for args in "mkfile f UserReadWriteAc" "mkfile f 6" "mkfile f 0" "mkdir d AdminCreateDeleteDirAc" "mkdir d 2"; do
  eval "set -- $args"
  run condition 1 "$@"
  grep -q "no PC/SC service is running" "$dir/condition.err" || fail "$args: $(cat "$dir/condition.err")"
done

[[ $failed -eq 0 ]] && echo "host command line as expected"
exit $failed
