# PC/SC for the tests and the main job: a pcscd of our own with vsmartcard-vpcd's two virtual readers, run in
# private mount, network and PID namespaces. It never meets the machine's pcscd, its socket, its readers or
# another run's daemon: its socket folder is a tmpfs of its own, vpcd's ports live on a loopback of its own, the
# USB driver folder is hidden (no real reader is ever opened) and it reads a reader configuration of our own.
# Every process of the run dies with it, even when the run is killed.
#
# Source this file, then:
#   pcsc_private CMD [ARGS...]   runs CMD with the private pcscd started before it and stopped after it;
#                                returns CMD's status (77 when no private PC/SC can be had, see below)
#   cardsim_start BUILD_DIR [SCENARIO], cardsim_stop
#                                (within CMD) the simulated card in "Virtual PCD 00 00"
#
# The namespaces need unshare (util-linux) and ip (iproute2), and either root or unprivileged user namespaces
# (kernel.unprivileged_userns_clone=1 where the kernel has that switch). Without them pcsc_private returns 77
# (CTest: skipped) with a message. TESSEL_PCSC_SHARED=1 then asks for the old shared mode instead: the machine's
# own pcscd (started here when none runs), one run at a time under the lock /tmp/tessel-pcsc.lock; that mode
# sees the machine's real readers.

_pcsc_self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pcsc-env.sh"
_pcsc_lock="/tmp/tessel-pcsc.lock"

# Prints how a private namespace can be had here: "root", "user" or nothing.
_pcsc_namespace_mode() {
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || return 0
  local ns=(--mount --net --pid --fork --kill-child --mount-proc --propagation private)
  if [[ $(id -u) -eq 0 ]] && unshare "${ns[@]}" true 2>/dev/null; then
    echo root
  elif unshare --user --map-root-user "${ns[@]}" true 2>/dev/null; then
    echo user
  fi
}

pcsc_private() {
  # Already within a run (a script of a test started by another): its pcscd serves.
  if [[ -n "${TESSEL_PCSC_MODE:-}" ]]; then
    "$@"
    return
  fi
  local ns=(--mount --net --pid --fork --kill-child --mount-proc --propagation private)
  case "$(_pcsc_namespace_mode)" in
    root) unshare "${ns[@]}" bash "$_pcsc_self" --private "$@" ;;
    user) unshare --user --map-root-user "${ns[@]}" bash "$_pcsc_self" --private "$@" ;;
    *)
      if [[ "${TESSEL_PCSC_SHARED:-0}" == 1 ]]; then
        echo "pcsc: no private namespaces here; TESSEL_PCSC_SHARED=1: the machine's pcscd under $_pcsc_lock" >&2
        flock "$_pcsc_lock" bash "$_pcsc_self" --shared "$@"
      else
        echo "pcsc: skipped: a private pcscd needs unshare and ip, and root or unprivileged user namespaces;" \
             "TESSEL_PCSC_SHARED=1 uses the machine's pcscd and its readers instead" >&2
        return 77
      fi
      ;;
  esac
}

# pcscd's compiled-in folders ("usbdropdir=... ipcdir=... configdir=..." in its version text).
_pcsc_dir() {
  local value
  value="$(pcscd --version 2>&1 | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1)"
  echo "${value:-$2}"
}

# Within the new namespaces (PID 1 there): the private pcscd, then the command.
_pcsc_run_private() {
  set -euo pipefail
  ip link set lo up
  local ipcdir usbdropdir configdir
  ipcdir="$(_pcsc_dir ipcdir /run/pcscd)"
  usbdropdir="$(_pcsc_dir usbdropdir /usr/lib/pcsc/drivers)"
  configdir="$(_pcsc_dir configdir /etc/reader.conf.d)"

  # The socket folder: a tmpfs seen by this run alone. Where the machine has no such folder (no pcscd ever ran)
  # a tmpfs covers its parent within the run, so that nothing is made on the machine's own file system.
  if [[ ! -d "$ipcdir" ]]; then
    mount -t tmpfs -o mode=0755 tessel-run "$(dirname "$ipcdir")"
    mkdir -m 0755 "$ipcdir"
  fi
  mount -t tmpfs -o mode=0755 tessel-pcscd "$ipcdir"
  # The run's own files (reader configuration, the vpcd driver, logs) go there too and vanish with the run.
  local work="$ipcdir/tessel"
  mkdir -p "$work/readers"

  # vsmartcard-vpcd's driver, as the machine's reader configuration names it, copied out of the driver folder
  # that is hidden next.
  local driver
  driver="$(sed -n 's/^[[:space:]]*LIBPATH[[:space:]]\+\([^[:space:]]*libifdvpcd[^[:space:]]*\).*/\1/p' \
            "$configdir"/* 2>/dev/null | head -n 1 || true)"
  [[ -n "$driver" && -f "$driver" ]] || driver="$usbdropdir/serial/libifdvpcd.so"
  if [[ ! -f "$driver" ]]; then
    echo "pcsc: vsmartcard-vpcd's driver libifdvpcd.so not found (package vsmartcard-vpcd)" >&2
    return 1
  fi
  cp "$driver" "$work/libifdvpcd.so"
  # Channel 0x8C7B: vpcd's readers listen on ports 35963 and 35964 of this namespace's loopback.
  cat >"$work/readers/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $work/libifdvpcd.so
CHANNELID    0x8C7B
EOF
  # With TESSEL_PCSC_PINPAD_DRIVER (tools/pinpad-ifd, tests only): a third reader, "Tessel PIN pad 00 00", with a
  # PIN pad, whose card is the simulator listening on port 35975 of this namespace's loopback; its keypad script
  # lives in $TESSEL_PCSC_WORK/pinpad (the driver's head tells how).
  if [[ -n "${TESSEL_PCSC_PINPAD_DRIVER:-}" && -f "$TESSEL_PCSC_PINPAD_DRIVER" ]]; then
    cp "$TESSEL_PCSC_PINPAD_DRIVER" "$work/libtessel_pinpad_ifd.so"
    mkdir -p "$work/pinpad"
    cat >"$work/readers/pinpad" <<EOF
FRIENDLYNAME "Tessel PIN pad"
DEVICENAME   35975:$work/pinpad
LIBPATH      $work/libtessel_pinpad_ifd.so
EOF
  fi
  # No USB drivers: the daemon finds no driver for any real reader plugged into the machine.
  mount -t tmpfs -o ro,mode=0755,size=4k tessel-no-drivers "$usbdropdir"
  # The library's shared cache segments and named mutexes of this run: every run's reader has the same name, so
  # without a folder of its own one run would read the card data another run's card left behind.
  if [[ -d /dev/shm ]]; then mount -t tmpfs -o mode=1777 tessel-shm /dev/shm; fi

  unset LISTEN_FDS LISTEN_PID LISTEN_FDNAMES PCSCLITE_CSOCK_NAME
  export PCSC_LOG="$work/pcscd.log" TESSEL_PCSC_WORK="$work" TESSEL_PCSC_MODE=private
  pcscd -f -a -d -c "$work/readers" >"$PCSC_LOG" 2>&1 &
  local pcscd_pid=$!
  local ready=0
  for _ in $(seq 1 200); do
    if [[ -S "$ipcdir/pcscd.comm" ]]; then ready=1; break; fi
    kill -0 "$pcscd_pid" 2>/dev/null || break
    sleep 0.025
  done
  if [[ $ready != 1 ]]; then
    echo "pcsc: the private pcscd did not start:" >&2
    tail -n 30 "$PCSC_LOG" >&2
    return 1
  fi

  local status=0
  "$@" || status=$?
  kill "$pcscd_pid" 2>/dev/null || true
  wait "$pcscd_pid" 2>/dev/null || true
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    _pcsc_show_logs >&2
  fi
  return $status
}

# The last lines of the run's logs, shown when the command failed (they vanish with the namespace).
_pcsc_show_logs() {
  local log
  for log in "$TESSEL_PCSC_WORK"/*.log; do
    [[ -f "$log" ]] || continue
    echo "---- last lines of $(basename "$log")"
    tail -n 40 "$log"
  done
}

# The machine's pcscd (TESSEL_PCSC_SHARED=1 without namespaces), under the lock taken by pcsc_private.
_pcsc_run_shared() {
  set -euo pipefail
  export TESSEL_PCSC_WORK
  TESSEL_PCSC_WORK="$(mktemp -d "${TMPDIR:-/tmp}/tessel-pcsc.XXXXXX")"
  export PCSC_LOG="$TESSEL_PCSC_WORK/pcscd.log" TESSEL_PCSC_MODE=shared
  local pcscd_pid=""
  if ! pgrep -x pcscd >/dev/null 2>&1 && [[ ! -S /run/pcscd/pcscd.comm ]]; then
    pcscd -f -a -d >"$PCSC_LOG" 2>&1 &
    pcscd_pid=$!
    for _ in $(seq 1 200); do
      [[ -S /run/pcscd/pcscd.comm ]] && break
      sleep 0.025
    done
  fi
  local status=0
  "$@" || status=$?
  if [[ -n "$pcscd_pid" ]]; then
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
  fi
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    _pcsc_show_logs >&2
  fi
  rm -rf "$TESSEL_PCSC_WORK"
  return $status
}

# Within a private run: stops the run's pcscd and starts a new one with the same readers, as a restarted PC/SC
# service (its readers' event counters start again). A simulated card connects again by itself.
pcscd_restart() {
  [[ "${TESSEL_PCSC_MODE:-}" == private ]] || { echo "pcscd_restart: only within a private run" >&2; return 1; }
  local ipcdir pid
  ipcdir="$(_pcsc_dir ipcdir /run/pcscd)"
  pid="$(tr -dc 0-9 <"$ipcdir/pcscd.pid" 2>/dev/null || true)"
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.025; done
  fi
  pcscd -f -a -d -c "$TESSEL_PCSC_WORK/readers" >>"$PCSC_LOG" 2>&1 &
  for _ in $(seq 1 200); do
    [[ -S "$ipcdir/pcscd.comm" && -s "$ipcdir/pcscd.pid" ]] && return 0
    sleep 0.025
  done
  echo "pcscd_restart: the new pcscd did not start" >&2
  return 1
}

# Inserts the simulated card into "Virtual PCD 00 00": cardsim_start BUILD_DIR [SCENARIO]. Waits up to 5 s
# for the card to show. cardsim_stop removes it again.
cardsim_start() {
  local build="$1" scenario="${2:-tools/cardsim/scenarios/basic-t1.json}"
  local log="${TESSEL_PCSC_WORK:-${TMPDIR:-/tmp}}/cardsim.log"
  "$build/tools/cardsim/tessel-cardsim" --scenario "$scenario" >"$log" 2>&1 &
  CARDSIM_PID=$!
  for _ in $(seq 1 50); do
    if opensc-tool -l 2>/dev/null | grep -q 'Yes .*Virtual PCD 00 00'; then return 0; fi
    sleep 0.1
  done
  echo "the simulated card did not appear; see $log" >&2
  return 1
}

cardsim_stop() {
  if [[ -n "${CARDSIM_PID:-}" ]]; then
    kill "$CARDSIM_PID" 2>/dev/null || true
    wait "$CARDSIM_PID" 2>/dev/null || true
    CARDSIM_PID=
  fi
}

# Run as a program by pcsc_private: bash pcsc-env.sh --private|--shared CMD [ARGS...].
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    --private) shift; _pcsc_run_private "$@"; exit $? ;;
    --shared) shift; _pcsc_run_shared "$@"; exit $? ;;
    *) echo "source this file (see its head)" >&2; exit 2 ;;
  esac
fi
