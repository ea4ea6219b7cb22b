#!/usr/bin/env bash
# Starts and stops a webhook emulator (gRPC or HTTP) for tests written in any language.
#
#   run_webhook_emulator.sh start STATE_DIR --protocol grpc|http [emulator options...]
#       starts it in the background on a free loopback port and returns once it
#       listens; prints the port. STATE_DIR/port holds the port, STATE_DIR/pid the
#       process id, STATE_DIR/stdout.log its "PORT", "CALL" and "RECORD" lines,
#       STATE_DIR/stderr.log its log.
#   run_webhook_emulator.sh wait STATE_DIR COUNT [SECONDS]
#       waits until COUNT calls have been recorded (at most SECONDS, default 10) and
#       prints their record paths, one a line; exits 1 if they do not come in time.
#   run_webhook_emulator.sh arrived STATE_DIR COUNT [SECONDS]
#       the same for calls that have arrived (answered or not yet); prints their numbers.
#   run_webhook_emulator.sh stop STATE_DIR
#       stops it (calls still open are recorded first) and waits until it has exited.
#   run_webhook_emulator.sh run --protocol grpc|http [emulator options...]
#       runs it in the foreground (first stdout line "PORT <n>").
#
# The gRPC webhook's generated protocol code is taken from $OXA_PROTO_PYTHON, else from
# $OXA_BUILD_DIR/emulators/python, else from <repo>/build/emulators/python.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${OXA_BUILD_DIR:-$(dirname "$here")/build}
export OXA_PROTO_PYTHON=${OXA_PROTO_PYTHON:-$build/emulators/python}
export PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
python=/usr/bin/python3

usage() {
  sed -n '2,23p' "$0" >&2
  exit 2
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case $cmd in
  run)
    exec "$python" -m webhooks "$@"
    ;;
  start)
    [ $# -ge 1 ] || usage
    state=$1
    shift
    mkdir -p "$state"
    rm -f "$state/port" "$state/pid" "$state/ready"
    mkfifo "$state/ready"
    # Opened read-write so that neither side blocks in open(); read -t bounds the wait.
    exec 3<>"$state/ready"
    setsid "$python" -m webhooks --port 0 --port-file "$state/ready" "$@" \
      >"$state/stdout.log" 2>"$state/stderr.log" </dev/null &
    pid=$!
    echo "$pid" >"$state/pid"
    # The emulator writes its port, or FAIL when it cannot start.
    if ! read -r -t 30 -u 3 port || [ "$port" = FAIL ]; then
      exec 3<&-
      rm -f "$state/ready"
      # After FAIL it is exiting and writes its reason as it does; else it is stuck.
      [ "${port:-}" = FAIL ] || kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "webhook emulator did not start:" >&2
      cat "$state/stderr.log" >&2
      exit 1
    fi
    exec 3<&-
    rm -f "$state/ready"
    echo "$port" >"$state/port"
    echo "$port"
    ;;
  wait | arrived)
    [ $# -ge 2 ] || usage
    if [ "$cmd" = wait ]; then word=RECORD what=recorded; else word=CALL what=arrived; fi
    state=$1
    count=$2
    seconds=${3:-10}
    # tail follows the log as it grows (inotify), so nothing polls; read -t bounds it.
    exec 3< <(exec tail -n +1 -f "$state/stdout.log")
    tail_pid=$!
    found=()
    end=$((SECONDS + seconds))
    while [ "${#found[@]}" -lt "$count" ] && [ "$SECONDS" -lt "$end" ]; do
      IFS= read -r -t "$((end - SECONDS))" -u 3 line || break
      case $line in
        "$word "*) found+=("${line#"$word" }") ;;
      esac
    done
    kill "$tail_pid" 2>/dev/null || true
    exec 3<&-
    if [ "${#found[@]}" -lt "$count" ]; then
      echo "webhook emulator: ${#found[@]} of $count calls $what within ${seconds}s" >&2
      exit 1
    fi
    printf '%s\n' "${found[@]}"
    ;;
  stop)
    [ $# -ge 1 ] || usage
    state=$1
    [ -f "$state/pid" ] || exit 0
    pid=$(cat "$state/pid")
    if kill "$pid" 2>/dev/null; then
      # Not our child here, so `wait` cannot be used; a zombie counts as gone.
      alive() { [ -e "/proc/$pid" ] && ! grep -qs '^State:[[:space:]]*Z' "/proc/$pid/status"; }
      for _ in $(seq 200); do
        alive || break
        sleep 0.05
      done
      if alive; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$state/pid"
    ;;
  *)
    usage
    ;;
esac
