#!/usr/bin/env bash
# The Windows DLL in a plain host process under Wine, with its settings in the registry (`wine reg add`):
# logging on through the policy key, a host that exits without unloading the DLL and one that unloads
# it. Both must end cleanly, with the exit lines in the log, whose lines end with CR LF.
# Usage: library_lifecycle_wine.sh HOST.exe LIBRARY.dll BITS   (WINEPREFIX: the prefix to use)
set -euo pipefail
host="$1"; library="$2"; bits="$3"
dir="$(mktemp -d "${TMPDIR:-/tmp}/tessel-wine-lifecycle.XXXXXX")"
key='HKLM\SOFTWARE\Policies\Corvane\Tessel'
cleanup() {
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }
mkdir "$dir/logs"
cp "$host" "$dir/lifecycle_host.exe"
cp "$library" "$dir/minidriver.dll"
wine reg add "$key" /v LogLevel /t REG_DWORD /d 4 /f >/dev/null 2>&1
wine reg add "$key" /v LogPath /t REG_SZ /d "$(winpath "$dir/logs")" /f >/dev/null 2>&1
failed=0
fail() { echo "FAILED: $*"; failed=1; }
expect_line() { grep -q -E -- "$2" "$1" || fail "no line '$2' in $(basename "$1")"; }

# After an acquisition the library is pinned (its reader watchers must not outlive its code), so a host's
# unload leaves it loaded until the process ends; before any acquisition an unload unloads it.
for mode in exit unload unload-first; do
  rm -f "$dir"/logs/*
  args=()
  [[ $mode == unload ]] && args=(--unload)
  [[ $mode == unload-first ]] && args=(--unload --no-acquire)
  rc=0
  out="$(timeout 60 wine "$dir/lifecycle_host.exe" "$(winpath "$dir/minidriver.dll")" "${args[@]}" 2>&1 | tr -d '\r')" ||
    rc=$?
  expected=80100004
  [[ $mode == unload-first ]] && expected=""
  [[ $rc -eq 0 && "$(tail -n 1 <<<"$out")" == "$expected" ]] || fail "$mode: status $rc, output: $out"
  log="$(ls "$dir"/logs/*.log 2>/dev/null | head -n 1)"
  if [[ -z "$log" ]]; then
    fail "$mode: no log file"
    continue
  fi
  # A Windows text file: every line ends with CR LF.
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.exit(0 if d.count(b"\n") == d.count(b"\r\n") > 0 else 1)' \
    "$log" || fail "$mode: the log's lines do not all end with CR LF"
  tr -d '\r' <"$log" >"$dir/log.txt"
  cat "$dir/log.txt"
  why="(Process terminating)"
  [[ $mode == unload-first ]] && why="(Dll Unloading Only)"
  expect_line "$dir/log.txt" "tessel-minidriver-varesk \\($bits bit;"
  expect_line "$dir/log.txt" ' loaded \['
  [[ $mode == unload-first ]] || expect_line "$dir/log.txt" 'CardAcquireContext\(0x80100004 ERROR\)'
  expect_line "$dir/log.txt" "DLL PROCESS DETACH \\${why%)}\\)\$"
  expect_line "$dir/log.txt" " unloaded \\${why%)}\\)"
done
[[ $failed -eq 0 ]] && echo "every host run under Wine ended cleanly"
exit $failed
