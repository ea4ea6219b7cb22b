#!/usr/bin/env bash
# One end-to-end case of a plugin: the plugin driven by oxahost against an emulator of its service
# of its own on a free loopback port, with a second one, the emulator's CONNECT proxy stub or a
# webhook emulator beside it when the case asks for them.
#
#   run_e2e.sh [--tls] [--webhook PROTOCOL] PLUGIN_NAME EMULATOR OXAHOST PLUGIN BUILD_DIR CASE_DIR
#
#   --tls               the service's emulators serve TLS with a test CA made for the case; its
#                       ca.pem is in the root's data folder
#   --webhook PROTOCOL  the webhook emulator of a case with webhook.json speaks PROTOCOL (grpc,
#                       http)
# EMULATOR is the launcher under emulators/ (run_google_emulator.sh, run_azure_emulator.sh).
# The plugin's test folder (CASE_DIR/../..) holds:
#   PLUGIN_NAME.xml.in  the cases' default document
#   e2e_data.sh         optional, run for every case with DATA (the root's data folder), CONF (its
#                       conf folder), TOP (the source tree), PORT and PORT2 in the environment:
#                       files every case needs (credentials, keys, voices)
#   *check.py           optional, importable from check.sh beside e2echeck.py (this folder)
# CASE_DIR holds:
#   session.oxa     the oxahost session script (required); it sees ${DATA_DIR} (demo audio and
#                   grammars), ${ROOT}, ${CASE_DIR}, ${OUT_DIR} (for recordings), ${PORT},
#                   ${PORT2}, ${WEBHOOK_PORT}, ${REC_DIR} and ${REC_DIR2}
#   emulator.json   the emulator's script (optional)
#   emulator.args   further emulator options, one line (optional), e.g. --blackhole; @ROOT@
#                   becomes the plugin's root directory
#   emulator2.json  a second emulator, with this script, on ${PORT2} recording to REC_DIR2
#                   (optional)
#   proxy           the emulator's CONNECT proxy stub runs too, on @PROXY_PORT@, recording to
#                   REC_DIR_PROXY (optional, empty)
#   webhook.json    the webhook emulator's script: with it, that emulator runs on
#                   ${WEBHOOK_PORT}, recording to WEBHOOK_REC_DIR (optional)
#   webhook.args    further webhook emulator options, one line, @ROOT@ as for emulator.args
#   setup.sh        run first (optional), with ROOT and TOP in the environment
#   PLUGIN_NAME.xml the plugin's document (optional; default: the plugin's PLUGIN_NAME.xml.in);
#                   @PORT@, @PORT2@, @PROXY_PORT@ and @WEBHOOK_PORT@ become the ports
#   check.sh        run after oxahost passed (optional), with ROOT, OUT_DIR, REC_DIR, REC_DIR2,
#                   REC_DIR_PROXY, WEBHOOK_REC_DIR, OUT (oxahost's output), LOG (the log),
#                   CASE_DIR, COUNTS (the first emulator's request counts as JSON, {} when its
#                   launcher keeps none) and PY (a Python with the emulators' modules) in the
#                   environment; a non-zero exit fails the case
# Every wait is bounded: oxahost's by its script, the emulators' start by their launchers.
set -euo pipefail
usage="usage: run_e2e.sh [--tls] [--webhook PROTOCOL] PLUGIN_NAME EMULATOR OXAHOST PLUGIN BUILD_DIR CASE_DIR"
tls_service=0
webhook_protocol=
while [ $# -gt 0 ]; do
  case $1 in
    --tls) tls_service=1 ;;
    --webhook) webhook_protocol=${2:?$usage}; shift ;;
    --*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
plugin_name=${1:?$usage}
emulator_launcher=${2:?$usage}
oxahost=${3:?$usage}
plugin=${4:?$usage}
build=${5:?$usage}
case_dir=$(cd "${6:?$usage}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
plugin_test=$(cd "$case_dir/../.." && pwd)
top=$(cd "$here/../../../.." && pwd)
emulator=$top/emulators/$emulator_launcher
webhook_emulator=$top/emulators/run_webhook_emulator.sh
name=$(basename "$case_dir")

work=$(mktemp -d)
state=$work/emulator
state2=$work/emulator2
proxy_state=$work/proxy
hook_state=$work/webhook
root=$work/root
rec=$work/records
rec2=$work/records2
rec_proxy=$work/records-proxy
hook_rec=$work/webhook-records
out_dir=$work/out-audio
export OXA_BUILD_DIR=$build
stop_emulators() {
  local s
  for s in "$state" "$state2" "$proxy_state"; do "$emulator" stop "$s" >/dev/null 2>&1 || true; done
  "$webhook_emulator" stop "$hook_state" >/dev/null 2>&1 || true
}
cleanup() {
  stop_emulators
  if [ "${KEEP_E2E:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$root/conf" "$root/data" "$root/var" "$rec" "$rec2" "$rec_proxy" "$hook_rec" "$out_dir"

fail() {
  echo "FAILED ($plugin_name $name): $*"
  echo "--- oxahost output"; cat "$work/out" 2>/dev/null || true
  echo "--- log (last 150 lines)"; tail -n 150 "$work/log" 2>/dev/null || true
  echo "--- emulator log"; cat "$state/stderr.log" 2>/dev/null || true
  local what s
  for what in "second emulator:$state2" "proxy stub:$proxy_state" "webhook emulator:$hook_state"; do
    s=${what#*:}
    if [ -f "$s/stderr.log" ]; then echo "--- ${what%%:*} log"; cat "$s/stderr.log"; fi
  done
  exit 1
}

if [ -f "$case_dir/setup.sh" ]; then
  ROOT=$root TOP=$top bash "$case_dir/setup.sh" >"$work/setup.log" 2>&1 || fail "setup.sh: $(cat "$work/setup.log")"
fi

tls=()
if [ "$tls_service" = 1 ]; then
  "$top/emulators/certs/make_test_ca.sh" "$work/certs" >/dev/null 2>&1 || fail "no test CA"
  cp "$work/certs/ca.pem" "$root/data/ca.pem"
  tls=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key")
fi

# extra_args FILE: the options of an .args file, @ROOT@ replaced, into the array extra.
extra_args() {
  extra=()
  if [ -f "$1" ]; then read -r -a extra < <(sed "s|@ROOT@|$root|g" "$1"); fi
}

emulator_args=("${tls[@]}" --record-dir "$rec")
[ -f "$case_dir/emulator.json" ] && emulator_args+=(--script "$case_dir/emulator.json")
extra_args "$case_dir/emulator.args"
emulator_args+=("${extra[@]}")
port=$("$emulator" start "$state" "${emulator_args[@]}") || fail "emulator did not start"
port2=0
if [ -f "$case_dir/emulator2.json" ]; then
  port2=$("$emulator" start "$state2" "${tls[@]}" --record-dir "$rec2" --script "$case_dir/emulator2.json") ||
    fail "second emulator did not start"
fi
proxy_port=0
if [ -f "$case_dir/proxy" ]; then
  proxy_port=$("$emulator" start "$proxy_state" --proxy --record-dir "$rec_proxy") || fail "proxy stub did not start"
fi
hook_port=0
if [ -f "$case_dir/webhook.json" ]; then
  [ -n "$webhook_protocol" ] || fail "webhook.json, but the plugin's cases name no webhook protocol"
  extra_args "$case_dir/webhook.args"
  hook_port=$("$webhook_emulator" start "$hook_state" --protocol "$webhook_protocol" --record-dir "$hook_rec" \
    --script "$case_dir/webhook.json" "${extra[@]}") || fail "webhook emulator did not start"
fi

cp "$build/demo/data/"* "$root/data/"
if [ -f "$plugin_test/e2e_data.sh" ]; then
  DATA=$root/data CONF=$root/conf TOP=$top PORT=$port PORT2=$port2 bash "$plugin_test/e2e_data.sh" ||
    fail "e2e_data.sh"
fi
conf=$case_dir/$plugin_name.xml
[ -f "$conf" ] || conf=$plugin_test/$plugin_name.xml.in
sed -e "s/@PORT@/$port/g" -e "s/@PORT2@/$port2/g" -e "s/@PROXY_PORT@/$proxy_port/g" \
  -e "s/@WEBHOOK_PORT@/$hook_port/g" "$conf" >"$root/conf/$plugin_name.xml"

"$oxahost" -l DEBUG -t 10s -r "$root" \
  -D DATA_DIR="$root/data" -D ROOT="$root" -D CASE_DIR="$case_dir" -D OUT_DIR="$out_dir" \
  -D PORT="$port" -D PORT2="$port2" -D WEBHOOK_PORT="$hook_port" -D REC_DIR="$rec" -D REC_DIR2="$rec2" \
  "$plugin" "$case_dir/session.oxa" >"$work/out" 2>"$work/log" || fail "oxahost session"

# The first emulator's request counts, then every emulator stopped: the records of what the plugin
# cancelled or left open are then on disk.
"$emulator" counts "$state" >"$work/counts.json" 2>/dev/null || echo '{}' >"$work/counts.json"
stop_emulators
if [ -f "$case_dir/check.sh" ]; then
  export PYTHONPATH=$plugin_test:$here${PYTHONPATH:+:$PYTHONPATH}
  ROOT=$root OUT_DIR=$out_dir REC_DIR=$rec REC_DIR2=$rec2 REC_DIR_PROXY=$rec_proxy WEBHOOK_REC_DIR=$hook_rec \
    OUT=$work/out LOG=$work/log CASE_DIR=$case_dir COUNTS=$work/counts.json PY=/usr/bin/python3 \
    bash "$case_dir/check.sh" || fail "check.sh"
fi
echo "$plugin_name e2e $name: passed"
