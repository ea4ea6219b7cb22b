#!/usr/bin/env bash
# Starts and stops the Azure speech services emulator (or its proxy stub) for tests
# written in any language.
#
#   run_azure_emulator.sh start STATE_DIR [emulator options...]
#       starts it in the background on a free loopback port and returns once it
#       listens; prints the port. STATE_DIR/port holds the port, STATE_DIR/pid the
#       process id, STATE_DIR/stdout.log its "PORT"/"RECORD" lines, STATE_DIR/stderr.log
#       its log. With --proxy it is the CONNECT proxy stub instead of the services.
#   run_azure_emulator.sh stop STATE_DIR
#       stops it (open connections are recorded first) and waits until it has exited.
#   run_azure_emulator.sh run [emulator options...]
#       runs it in the foreground (first stdout line "PORT <n>").
#   run_azure_emulator.sh counts STATE_DIR
#       prints the services' request counts as JSON.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
python=/usr/bin/python3

usage() {
  sed -n '2,18p' "$0" >&2
  exit 2
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case $cmd in
  run)
    exec "$python" -m azure_speech "$@"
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
    setsid "$python" -m azure_speech --port 0 --port-file "$state/ready" "$@" \
      >"$state/stdout.log" 2>"$state/stderr.log" </dev/null &
    pid=$!
    echo "$pid" >"$state/pid"
    # The emulator writes its port, or FAIL when it cannot start.
    if ! read -r -t 30 -u 3 port || [ "$port" = FAIL ]; then
      exec 3<&-
      rm -f "$state/ready"
      kill "$pid" 2>/dev/null || true
      echo "azure emulator did not start:" >&2
      cat "$state/stderr.log" >&2
      exit 1
    fi
    exec 3<&-
    rm -f "$state/ready"
    echo "$port" >"$state/port"
    echo "$port"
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
  counts)
    [ $# -ge 1 ] || usage
    tls=0
    grep -q '(TLS)' "$1/stderr.log" && tls=1
    "$python" - "$(cat "$1/port")" "$tls" <<'PY'
import ssl, sys, urllib.request
scheme = "https" if sys.argv[2] == "1" else "http"
# Loopback and our own test certificate: nothing to verify here.
ctx = ssl._create_unverified_context() if scheme == "https" else None
url = f"{scheme}://127.0.0.1:{sys.argv[1]}/emulator/counts"
with urllib.request.urlopen(url, timeout=10, context=ctx) as r:
    print(r.read().decode())
PY
    ;;
  *)
    usage
    ;;
esac
