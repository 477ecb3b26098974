# Sourced by the tests that run a Windows program under Wine against the Linux card simulator, which listens on
# loopback for the test winscard.dll.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/windows/wine-launcher.sh"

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
  sim_log="$2"
  # The log is there before the simulator starts: the background shell may open it later than the first look at it,
  # and a missing file would end the test (under set -e) rather than wait.
  : >"$2"
  "$cardsim" --scenario "$1" --listen --port 0 >>"$2" 2>&1 &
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

# wine_install_host WORK HOST.exe WINSCARD.dll LIBRARY.dll: the host program in WORK with the test winscard.dll
# beside it only, so that nothing else loads it, and the library as WORK/minidriver.dll.
wine_install_host() {
  cp "$2" "$1/tessel-host.exe"
  cp "$3" "$1/winscard.dll"
  cp "$4" "$1/minidriver.dll"
  export WINEDLLOVERRIDES="winscard=n;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
}

# wine_run_host WORK ARGS...: the host program of wine_install_host with its library on vpcd's reader; its output,
# without carriage returns, on standard output and its status returned. Each run must end on its own once done:
# a host process that stays after its work fails the test here, within a bound, and not by the test's time-out.
wine_run_host() {
  local work="$1" status attempt
  shift
  for attempt in 1 2 3; do
    status=0
    timeout 60 wine "$work/tessel-host.exe" --library 'Z:'"${work//\//\\}"'\minidriver.dll' \
      --reader "Virtual PCD 00 00" "$@" >"$work/run.txt" 2>&1 || status=$?
    wine_launcher_failed "$status" "$work/run.txt" || break
    echo "Wine's launcher could not start the host program (try $attempt of 3)" >&2
    [[ -z "${TESSEL_WINE_RUN_LOG:-}" ]] || echo "wine_run_host: Wine's launcher could not start the host program" >>"$TESSEL_WINE_RUN_LOG"
  done
  tr -d '\r' <"$work/run.txt"
  if [[ $status -eq 124 ]] || grep -q 'SCARD_W_REMOVED_CARD' "$work/run.txt"; then wine_simulator_report >&2; fi
  [[ $status -ne 124 ]] || {
    echo "the host process did not end (tessel-host $1)" >&2
    wine_end_hosts_of "$work"
    exit 1
  }
  return $status
}


# wine_end_hosts_of WORK: ends the Windows processes started from WORK. `timeout` ends only the program that `wine`
# runs (start.exe), which waits for the host process: the host itself runs on unless it is ended here.
wine_end_hosts_of() {
  local pid
  for pid in $(ps -eo pid=,comm=,args= | awk -v w="$(basename "$1")" '$2 ~ /[.]exe$/ && index($0, w) {print $1}'); do
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# wine_simulator_report: what tells why a host found no card or did not end: the simulator's log (one reader at a
# time holds the card; it tells each one's coming and going), the processes that hold a link to it, and the Windows
# processes still running, each with its threads and where they wait.
wine_simulator_report() {
  local pid
  [[ -n "${sim_log:-}" && -f "$sim_log" ]] && { echo "-- the simulator's log:"; tail -n 40 "$sim_log"; }
  if [[ -n "${port:-}" ]] && command -v ss >/dev/null; then
    echo "-- links to the simulator's port $port:"
    ss -tnp 2>/dev/null | grep -F ":$port " || true
  fi
  echo "-- Windows processes left:"
  for pid in $(ps -eo pid=,comm= | awk '$2 ~ /[.]exe$/ {print $1}'); do
    ps -o pid=,ppid=,stat=,etimes=,args= -p "$pid" 2>/dev/null || continue
    ps -L -o lwp=,stat=,wchan:24=,comm= -p "$pid" 2>/dev/null | sed 's/^/      thread /' || true
  done
}
