# Sourced by the tests that run a Windows program under Wine against the Linux card simulator, which listens on
# loopback for the test winscard.dll.

# The Linux simulator named by TESSEL_CARDSIM, in $cardsim; the test is skipped (77) without it.
wine_require_cardsim() {
  cardsim="${TESSEL_CARDSIM:-}"
  if [[ -z "$cardsim" || ! -x "$cardsim" ]]; then
    echo "TESSEL_CARDSIM does not name the Linux tessel-cardsim: skipped"
    exit 77
  fi
}

# wine_start_simulator SCENARIO LOG: the simulator on a free port of its choice, so that parallel runs do not
# meet; sets $sim to its process and $port to the port, and ends the test when it does not listen.
wine_start_simulator() {
  "$cardsim" --scenario "$1" --listen --port 0 >"$2" 2>&1 &
  sim=$!
  port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$2")"
    [[ -n "$port" ]] && break
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$port" ]] || { echo "the simulator did not listen:"; cat "$2"; exit 1; }
}
