#!/usr/bin/env bash
# Runs a Windows program under Wine: ctest's emulator for the cross-built programs. On a machine loaded far past
# its cores Wine itself now and then fails around a program that is sound, and the program is then run again, up
# to three times in all:
# - Wine's launcher could not start the program at all, before any of it ran: it prints only "Application could
#   not be started, or no application associated with the specified file." and "ShellExecuteEx failed: Internal
#   error." and ends with status 1;
# - the Wine process itself died of SIGSEGV (status 139). A fault of the program never ends it so: Wine turns it
#   into a Windows exception and the program ends with the exception's status (5 for an access violation). What
#   was seen is Wine 8's 32-bit process exit: a signal that reaches a thread of Wine's own as it ends.
# Any other status, a failed test's included, is the program's and is never retried. One more mend: a 32-bit
# program that dies of an unhandled exception ends, in about half of the runs under Wine 8, with status 0 once
# Wine's debugger has written its report; Wine's line "wine: Unhandled ..." then makes the status 1, so that a
# crash never passes. The output (standard error merged into standard output, as ctest shows them anyway) passes
# through as it comes, each try's after the one before.
# Usage: wine-run.sh PROGRAM [ARGS...]   (TESSEL_WINE_RUN_LOG: a file that gets each of these lines as well, so that
#   a run can count how often Wine failed)
set -uo pipefail
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/wine-launcher.sh"
say() {
  echo "wine-run: $*" >&2
  [[ -z "${TESSEL_WINE_RUN_LOG:-}" ]] || echo "wine-run: $*" >>"$TESSEL_WINE_RUN_LOG"
}
for attempt in 1 2 3; do
  wine "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [[ $status -eq 0 ]] && grep -q "^wine: Unhandled " "$out"; then
    say "$1 died of an unhandled exception, and Wine gave status 0: status 1"
    exit 1
  fi
  if wine_launcher_failed "$status" "$out"; then
    say "Wine's launcher could not start $1 (try $attempt of 3)"
  elif [[ $status -eq 139 ]]; then
    say "Wine itself died of SIGSEGV around $1 (try $attempt of 3)"
  else
    exit "$status"
  fi
done
exit "$status"
