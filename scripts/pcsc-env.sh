# Starts and stops a private pcscd (with vsmartcard-vpcd's virtual readers) for tests and the main job.
# Source it, then call pcsc_start and pcsc_stop.

PCSC_LOG="${PCSC_LOG:-${TMPDIR:-/tmp}/tessel-pcscd.log}"

pcsc_running() {
  pgrep -x pcscd >/dev/null 2>&1
}

pcsc_start() {
  if pcsc_running; then
    PCSC_STARTED_HERE=0
    return 0
  fi
  pcscd -f -a -d >"$PCSC_LOG" 2>&1 &
  PCSC_PID=$!
  PCSC_STARTED_HERE=1
  for _ in $(seq 1 100); do
    [[ -S /run/pcscd/pcscd.comm ]] && return 0
    sleep 0.05
  done
  echo "pcscd did not start; see $PCSC_LOG" >&2
  return 1
}

pcsc_stop() {
  if [[ "${PCSC_STARTED_HERE:-0}" == 1 && -n "${PCSC_PID:-}" ]]; then
    kill "$PCSC_PID" 2>/dev/null || true
    wait "$PCSC_PID" 2>/dev/null || true
  fi
}
