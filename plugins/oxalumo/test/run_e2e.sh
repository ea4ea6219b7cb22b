#!/usr/bin/env bash
# One end-to-end case of oxalumo: the plugin driven by oxahost against the Azure speech emulator
# (text-to-speech over TLS with a test CA) on a free loopback port.
#
#   run_e2e.sh OXAHOST PLUGIN BUILD_DIR CASE_DIR
#
# CASE_DIR holds:
#   session.oxa      the oxahost session script (required); it sees ${DATA_DIR}, ${ROOT},
#                    ${OUT_DIR} (for recordings), ${PORT}, ${PORT2} and ${CASE_DIR}
#   emulator.json    the emulator's script (optional)
#   emulator2.json   starts a second emulator with this script; its port is @PORT2@ / ${PORT2}
#   proxy            starts the emulator's CONNECT proxy stub; its port is @PROXY_PORT@, its
#                    records go to REC_DIR_PROXY
#   oxalumo.xml      the plugin's document (optional; default: ../oxalumo.xml.in); @PORT@,
#                    @PORT2@ and @PROXY_PORT@ become the ports
#   setup.sh         run first (optional), with ROOT and TOP (the source tree) in the environment
#   check.sh         run after oxahost passed (optional), with ROOT, OUT_DIR, REC_DIR, REC_DIR2, REC_DIR_PROXY,
#                    OUT (oxahost's output), LOG, CASE_DIR and PY (a Python with the emulator's
#                    modules) in the environment; a non-zero exit fails the case
# Every wait is bounded: oxahost's by its script, the emulators' start by their launcher.
set -euo pipefail
oxahost=${1:?usage: run_e2e.sh OXAHOST PLUGIN BUILD_DIR CASE_DIR}
plugin=${2:?}
build=${3:?}
case_dir=$(cd "${4:?}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
name=$(basename "$case_dir")

work=$(mktemp -d)
root=$work/root
rec=$work/records
rec2=$work/records2
out_dir=$work/out-audio
export OXA_BUILD_DIR=$build
cleanup() {
  "$top/emulators/run_azure_emulator.sh" stop "$work/emulator" >/dev/null 2>&1 || true
  "$top/emulators/run_azure_emulator.sh" stop "$work/emulator2" >/dev/null 2>&1 || true
  "$top/emulators/run_azure_emulator.sh" stop "$work/proxy" >/dev/null 2>&1 || true
  if [ "${KEEP_E2E:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
rec_proxy=$work/records-proxy
mkdir -p "$root/conf" "$root/data" "$root/var" "$rec" "$rec2" "$rec_proxy" "$out_dir"

fail() {
  echo "FAILED ($name): $*"
  echo "--- oxahost output"; cat "$work/out" 2>/dev/null || true
  echo "--- log (last 150 lines)"; tail -n 150 "$work/log" 2>/dev/null || true
  echo "--- emulator log"; cat "$work/emulator/stderr.log" 2>/dev/null || true
  exit 1
}

"$top/emulators/certs/make_test_ca.sh" "$work/certs" >/dev/null 2>&1 || fail "no test CA"
cp "$work/certs/ca.pem" "$root/data/ca.pem"
tls=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key")

if [ -f "$case_dir/setup.sh" ]; then
  ROOT=$root TOP=$top bash "$case_dir/setup.sh" >"$work/setup.log" 2>&1 || fail "setup.sh: $(cat "$work/setup.log")"
fi

start() { # state record-dir script
  local args=("${tls[@]}" --record-dir "$2")
  [ -f "$3" ] && args+=(--script "$3")
  "$top/emulators/run_azure_emulator.sh" start "$1" "${args[@]}"
}
port=$(start "$work/emulator" "$rec" "$case_dir/emulator.json") || fail "emulator did not start"
port2=0
if [ -f "$case_dir/emulator2.json" ]; then
  port2=$(start "$work/emulator2" "$rec2" "$case_dir/emulator2.json") || fail "second emulator did not start"
fi

proxy_port=0
if [ -f "$case_dir/proxy" ]; then
  proxy_port=$("$top/emulators/run_azure_emulator.sh" start "$work/proxy" --proxy --record-dir "$rec_proxy") ||
    fail "proxy stub did not start"
fi

cat >"$root/data/key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "e2e-key",
 "service-endpoint": "https://127.0.0.1:$port/cognitiveservices/v1"}
JSON
cp "$top/conf/oxaazurevoices.xml" "$root/conf/oxaazurevoices.xml"
conf=$case_dir/oxalumo.xml
[ -f "$conf" ] || conf=$here/oxalumo.xml.in
sed -e "s/@PORT@/$port/g" -e "s/@PORT2@/$port2/g" -e "s/@PROXY_PORT@/$proxy_port/g" "$conf" >"$root/conf/oxalumo.xml"

"$oxahost" -l DEBUG -t 10s -r "$root" \
  -D DATA_DIR="$root/data" -D ROOT="$root" -D OUT_DIR="$out_dir" -D PORT="$port" -D PORT2="$port2" \
  -D CASE_DIR="$case_dir" "$plugin" "$case_dir/session.oxa" >"$work/out" 2>"$work/log" || fail "oxahost session"

# Stopped first: records of requests still open are then on disk.
"$top/emulators/run_azure_emulator.sh" stop "$work/emulator" >/dev/null 2>&1 || true
"$top/emulators/run_azure_emulator.sh" stop "$work/emulator2" >/dev/null 2>&1 || true
"$top/emulators/run_azure_emulator.sh" stop "$work/proxy" >/dev/null 2>&1 || true
if [ -f "$case_dir/check.sh" ]; then
  export PYTHONPATH=$here:$top/plugins/oxazorv/test${PYTHONPATH:+:$PYTHONPATH}
  ROOT=$root OUT_DIR=$out_dir REC_DIR=$rec REC_DIR2=$rec2 REC_DIR_PROXY=$rec_proxy OUT=$work/out LOG=$work/log CASE_DIR=$case_dir \
    PY=/usr/bin/python3 bash "$case_dir/check.sh" || fail "check.sh"
fi
echo "oxalumo e2e $name: passed"
