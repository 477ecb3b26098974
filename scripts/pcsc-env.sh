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

# Inserts the simulated card into "Virtual PCD 00 00": cardsim_start BUILD_DIR [SCENARIO]. Waits up to 5 s
# for the card to show. cardsim_stop removes it again.
cardsim_start() {
  local build="$1" scenario="${2:-tools/cardsim/scenarios/basic-t1.json}"
  "$build/tools/cardsim/tessel-cardsim" --scenario "$scenario" >"${TMPDIR:-/tmp}/tessel-cardsim.log" 2>&1 &
  CARDSIM_PID=$!
  for _ in $(seq 1 50); do
    if opensc-tool -l 2>/dev/null | grep -q 'Yes .*Virtual PCD 00 00'; then return 0; fi
    sleep 0.1
  done
  echo "the simulated card did not appear; see ${TMPDIR:-/tmp}/tessel-cardsim.log" >&2
  return 1
}

cardsim_stop() {
  if [[ -n "${CARDSIM_PID:-}" ]]; then
    kill "$CARDSIM_PID" 2>/dev/null || true
    wait "$CARDSIM_PID" 2>/dev/null || true
    CARDSIM_PID=
  fi
}
