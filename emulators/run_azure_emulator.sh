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
# shellcheck source=emukit/launcher.sh
. "$(dirname "$0")/emukit/launcher.sh"

cmd_counts() {
  [ $# -ge 1 ] || usage
  local tls=0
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
}

launcher_main azure_speech "azure emulator" "$@"
