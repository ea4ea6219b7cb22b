# shellcheck shell=bash
# What every emulator launcher does (run, start, stop), sourced by the thin
# run_<name>_emulator.sh scripts beside emukit/. A script sets its own usage in its
# leading comment, may define cmd_<name> functions for commands of its own, and ends with
#   launcher_main PYTHON_MODULE "NAME emulator" "$@"
#
# The generated protocol code is taken from $OXA_PROTO_PYTHON, else from
# $OXA_BUILD_DIR/emulators/python, else from <repo>/build/emulators/python.

emulators=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OXA_BUILD_DIR:-$(dirname "$emulators")/build}
export OXA_PROTO_PYTHON=${OXA_PROTO_PYTHON:-$build/emulators/python}
export PYTHONPATH=$emulators${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
python=/usr/bin/python3

# The calling script's leading comment block, on stderr; exit 2.
usage() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0" >&2
  exit 2
}

# alive PID: the process exists and is no zombie (a zombie has exited).
alive() {
  [ -e "/proc/$1" ] && ! grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"
}

# await_exit PID: waits up to 10 s for it to exit, then kills it. Works for a process
# that is not our child too, where `wait` cannot be used.
await_exit() {
  local _
  for _ in $(seq 200); do
    alive "$1" || return 0
    sleep 0.05
  done
  kill -9 "$1" 2>/dev/null || true
}

# start MODULE NAME STATE_DIR [options...]: starts it in the background on a free
# loopback port; prints the port once it listens.
launcher_start() {
  local module=$1 name=$2 state=$3 pid port=
  shift 3
  mkdir -p "$state"
  rm -f "$state/port" "$state/pid" "$state/ready"
  mkfifo "$state/ready"
  # Opened read-write so that neither side blocks in open(); read -t bounds the wait.
  exec 3<>"$state/ready"
  setsid "$python" -m "$module" --port 0 --port-file "$state/ready" "$@" \
    >"$state/stdout.log" 2>"$state/stderr.log" </dev/null &
  pid=$!
  echo "$pid" >"$state/pid"
  # The emulator writes its port, or FAIL when it cannot start.
  if ! read -r -t 30 -u 3 port || [ "$port" = FAIL ]; then
    exec 3<&-
    rm -f "$state/ready"
    # After FAIL it is exiting and writes its reason last: wait for that before showing
    # its log. One that never answered is stopped.
    [ "$port" = FAIL ] || kill "$pid" 2>/dev/null || true
    await_exit "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$name did not start:" >&2
    cat "$state/stderr.log" >&2
    exit 1
  fi
  exec 3<&-
  rm -f "$state/ready"
  echo "$port" >"$state/port"
  echo "$port"
}

# stop STATE_DIR: stops it and waits until it has exited.
launcher_stop() {
  local state=$1 pid
  [ -f "$state/pid" ] || return 0
  pid=$(cat "$state/pid")
  if kill "$pid" 2>/dev/null; then
    await_exit "$pid"
  fi
  rm -f "$state/pid"
}

launcher_main() {
  local module=$1 name=$2 cmd
  shift 2
  [ $# -ge 1 ] || usage
  cmd=$1
  shift
  case $cmd in
    run)
      exec "$python" -m "$module" "$@"
      ;;
    start)
      [ $# -ge 1 ] || usage
      launcher_start "$module" "$name" "$@"
      ;;
    stop)
      [ $# -ge 1 ] || usage
      launcher_stop "$1"
      ;;
    *)
      declare -F "cmd_$cmd" >/dev/null || usage
      "cmd_$cmd" "$@"
      ;;
  esac
}
