#!/usr/bin/env bash
# The Azure recognizer's part of the demo: starts the Azure speech emulator with local recognition
# (pocketsphinx, the phrases of the demo's grammars as its phrase list) over TLS on a free loopback
# port, writes the oxavesk document and key file naming it under ROOT/conf, and runs voxprobe
# through oxavesk: the speech context yesno.xml on yes.wav at 8 kHz (profile vesk8: the plugin
# converts the audio to 16 kHz) and operator.grxml on speak_to_representative-16kHz.wav at 16 kHz
# (profile vesk16).
# Prints each NLSML result and fails when the words spoken were not recognized.
# Usage: demo/run-oxavesk-demo.sh BUILD_DIR ROOT
# VOXPROBE_LOG_PRIO (environment): voxprobe's log priority, 0-7 (default 4, warnings and errors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:?usage: run-oxavesk-demo.sh BUILD_DIR ROOT}
root=${2:?usage: run-oxavesk-demo.sh BUILD_DIR ROOT}
log_prio=${VOXPROBE_LOG_PRIO:-4}

for needed in "$build/bin/voxprobe" "$build/lib/oxavesk.so" "$root/data/one-8kHz.pcm"; do
  if [ ! -e "$needed" ]; then
    echo "demo: $needed is missing (build the targets voxprobe, oxavesk and demo_data)" >&2
    exit 1
  fi
done
mkdir -p "$root/conf"
conf=$(cd "$root/conf" && pwd)

state=$(mktemp -d)
cleanup() {
  "$top/emulators/run_azure_emulator.sh" stop "$state/azure" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
"$top/emulators/certs/make_test_ca.sh" "$state/certs" >/dev/null
cat >"$state/script.json" <<'JSON'
{"speech": {"default": {"local_recognition": true,
  "phrases": ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "yes", "no",
              "speak to a representative", "operator"]}}}
JSON
port=$("$top/emulators/run_azure_emulator.sh" start "$state/azure" --local-recognition --script "$state/script.json" \
  --tls-cert "$state/certs/server.pem" --tls-key "$state/certs/server.key")
echo
echo "demo: Azure speech emulator (local recognition, TLS) on 127.0.0.1:$port"
cp "$state/certs/ca.pem" "$conf/azure-stt-ca.pem"
cat >"$conf/azure-stt-key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "demo-key",
 "service-endpoint": "https://127.0.0.1:$port/speech/recognition/interactive/cognitiveservices/v1"}
JSON
sed -e "s|@CONF@|$conf|g" "$here/conf/oxavesk.xml.in" >"$conf/oxavesk.xml"

status=0
# run COMMAND WORD: one voxprobe command; the result must hold WORD as the spoken input.
run() {
  local command=$1 expected=$2 output
  echo
  echo "demo: voxprobe> $command"
  output=$(printf '%s\nexit\n' "$command" | "$build/bin/voxprobe" -r "$root" -l "$log_prio")
  output=$(sed 's/^>*//' <<<"$output")
  printf '%s\n' "${output:-(no result)}"
  if grep -qi "<input mode=\"speech\"[^>]*>$expected</input>" <<<"$output"; then
    echo "demo: recognized \"$expected\" through oxavesk"
  else
    echo "demo: FAILED: \"$expected\" was not recognized through oxavesk" >&2
    status=1
  fi
}

run "run yesno.xml yes.wav vesk8" "yes"
run "run operator.grxml speak_to_representative-16kHz.wav vesk16" "speak to a representative"
exit $status
