#!/usr/bin/env bash
# The library in a host of the services' session (session 0, as smart-card services and CI run), with a
# reader and a card present and logging at its highest level: the cache manager starts its reader
# watchers there, and a host that exits without unloading the library must still end cleanly while a
# watcher is finishing (it logs its last line after the library's detach handler ran).
# Usage: library_service_session.sh HOST LIBRARY CARDSIM SCENARIO (run inside tests/pcsc/run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; scenario="$4"
# Under the sanitizers: full allocation stacks, so that the one expected leak is told by its frames.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/service-session.supp"
dir="$(mktemp -d)"
"$cardsim" --scenario "$scenario" &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -rf "$dir"' EXIT
chmod 700 "$dir"
mkdir -m 700 "$dir/logs" "$dir/appdata"
export TESSEL_COMMON_APPDATA="$dir/appdata"
printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000006' \
  "\"LogPath\"=\"$dir/logs\"" > "$dir/settings.reg"
chmod 600 "$dir/settings.reg"
export TESSEL_REGISTRY_FILE="$dir/settings.reg"
sid="$(ps -o sid= -p $$ | tr -d ' ')"
[[ "$sid" == 0 ]] || { echo "not in the services' session (session $sid)"; exit 77; }
for _ in $(seq 1 100); do
  pcsc_scan -r 2>/dev/null | grep -q 'Virtual PCD 00 00' && break
  sleep 0.1
done

failed=0
# The watcher's last line and the process's end race each other: a few runs give the race its chances.
for run in $(seq 1 8); do
  rc=0
  out="$(timeout 20 "$host" "$library" 2>&1)" || rc=$?
  if [[ $rc -ne 0 || "$out" != 80100004 ]]; then
    echo "run $run: status $rc, output: $out"
    failed=1
  fi
done
log="$(ls -t "$dir"/logs/*.log | head -n 1)"
grep -q -E 'SessionId : 0 \(User App Mode : 0' "$log" || { echo "the library did not take the services' road"; failed=1; }
grep -q ' unloaded (Process terminating)' "$log" || { echo "no exit line in the log"; failed=1; }
[[ $failed -eq 0 ]] && echo "every run in the services' session ended cleanly"
exit $failed
