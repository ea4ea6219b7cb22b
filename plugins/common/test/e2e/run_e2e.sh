#!/usr/bin/env bash
# One end-to-end case of a recognizer plugin: the plugin driven by oxahost against an emulator of
# its service of its own on a free loopback port (and a second one when the case asks for it).
#
#   run_e2e.sh PLUGIN_NAME EMULATOR OXAHOST PLUGIN BUILD_DIR CASE_DIR
#
# EMULATOR is the launcher under emulators/ (run_google_emulator.sh, run_azure_emulator.sh).
# The plugin's test folder (CASE_DIR/../..) holds:
#   PLUGIN_NAME.xml.in  the cases' default document
#   e2e_data.sh         optional, run for every case with DATA (the root's data folder), PORT
#                       and PORT2 in the environment: files every case needs (credentials, keys)
#   *check.py           optional, importable from check.sh (as oxazorv's e2echeck.py)
# CASE_DIR holds:
#   session.oxa     the oxahost session script (required); it sees ${DATA_DIR} (demo audio and
#                   grammars), ${ROOT}, ${REC_DIR}, ${PORT}, ${PORT2}, ${REC_DIR2} and ${CASE_DIR}
#   emulator.json   the emulator's script (optional)
#   emulator2.json  a second emulator, with this script, on ${PORT2} recording to ${REC_DIR2}
#                   (optional)
#   setup.sh        run first (optional), with ROOT and TOP (the source tree) in the environment
#   emulator.args   further emulator options, one line (optional), e.g. --blackhole; @ROOT@
#                   becomes the plugin's root directory
#   PLUGIN_NAME.xml the plugin's document (optional; default: the plugin's PLUGIN_NAME.xml.in);
#                   @PORT@ and @PORT2@ become the emulators' ports
#   check.sh        run after oxahost passed (optional), with ROOT, REC_DIR, REC_DIR2, OUT
#                   (oxahost's output), LOG (the log), CASE_DIR and PY (a Python with the
#                   emulators' modules) in the environment; a non-zero exit fails the case
# Every wait is bounded: oxahost's by its script, the emulators' start by their launchers.
set -euo pipefail
plugin_name=${1:?usage: run_e2e.sh PLUGIN_NAME EMULATOR OXAHOST PLUGIN BUILD_DIR CASE_DIR}
emulator_launcher=${2:?}
oxahost=${3:?}
plugin=${4:?}
build=${5:?}
case_dir=$(cd "${6:?}" && pwd)
plugin_test=$(cd "$case_dir/../.." && pwd)
top=$(cd "$(dirname "$0")/../../../.." && pwd)
emulator=$top/emulators/$emulator_launcher
name=$(basename "$case_dir")

work=$(mktemp -d)
state=$work/emulator
state2=$work/emulator2
root=$work/root
rec=$work/records
rec2=$work/records2
export OXA_BUILD_DIR=$build
cleanup() {
  "$emulator" stop "$state" >/dev/null 2>&1 || true
  "$emulator" stop "$state2" >/dev/null 2>&1 || true
  if [ "${KEEP_E2E:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$root/conf" "$root/data" "$rec" "$rec2"

fail() {
  echo "FAILED ($plugin_name $name): $*"
  echo "--- oxahost output"; cat "$work/out" 2>/dev/null || true
  echo "--- log (last 150 lines)"; tail -n 150 "$work/log" 2>/dev/null || true
  echo "--- emulator log"; cat "$state/stderr.log" 2>/dev/null || true
  [ -f "$state2/stderr.log" ] && { echo "--- second emulator log"; cat "$state2/stderr.log"; }
  exit 1
}

if [ -f "$case_dir/setup.sh" ]; then
  ROOT=$root TOP=$top bash "$case_dir/setup.sh" >"$work/setup.log" 2>&1 || fail "setup.sh: $(cat "$work/setup.log")"
fi

emulator_args=(--record-dir "$rec")
[ -f "$case_dir/emulator.json" ] && emulator_args+=(--script "$case_dir/emulator.json")
if [ -f "$case_dir/emulator.args" ]; then
  read -r -a extra < <(sed "s|@ROOT@|$root|g" "$case_dir/emulator.args")
  emulator_args+=("${extra[@]}")
fi
port=$("$emulator" start "$state" "${emulator_args[@]}") || fail "emulator did not start"
port2=0
if [ -f "$case_dir/emulator2.json" ]; then
  port2=$("$emulator" start "$state2" --record-dir "$rec2" --script "$case_dir/emulator2.json") ||
    fail "second emulator did not start"
fi

cp "$build/demo/data/"* "$root/data/"
if [ -f "$plugin_test/e2e_data.sh" ]; then
  DATA=$root/data PORT=$port PORT2=$port2 bash "$plugin_test/e2e_data.sh" || fail "e2e_data.sh"
fi
conf=$case_dir/$plugin_name.xml
[ -f "$conf" ] || conf=$plugin_test/$plugin_name.xml.in
sed -e "s/@PORT@/$port/g" -e "s/@PORT2@/$port2/g" "$conf" >"$root/conf/$plugin_name.xml"

"$oxahost" -l DEBUG -t 10s -r "$root" \
  -D DATA_DIR="$root/data" -D ROOT="$root" -D REC_DIR="$rec" -D PORT="$port" -D CASE_DIR="$case_dir" \
  -D PORT2="$port2" -D REC_DIR2="$rec2" \
  "$plugin" "$case_dir/session.oxa" >"$work/out" 2>"$work/log" || fail "oxahost session"

# Stopped first: the records of what the plugin cancelled or left open are then on disk.
"$emulator" stop "$state" >/dev/null 2>&1 || true
"$emulator" stop "$state2" >/dev/null 2>&1 || true
if [ -f "$case_dir/check.sh" ]; then
  # The recognizers' shared check helpers (e2echeck.py) live with oxazorv's cases.
  export PYTHONPATH=$plugin_test:$top/plugins/oxazorv/test${PYTHONPATH:+:$PYTHONPATH}
  ROOT=$root REC_DIR=$rec REC_DIR2=$rec2 OUT=$work/out LOG=$work/log CASE_DIR=$case_dir PY=/usr/bin/python3 \
    bash "$case_dir/check.sh" || fail "check.sh"
fi
echo "$plugin_name e2e $name: passed"
