#!/usr/bin/env bash
# Runs the demo on a built tree: starts the Google speech emulator with local recognition
# (pocketsphinx) on a free loopback port, writes the oxazorv document naming it under ROOT/conf,
# and runs voxprobe three times: the default run (grammar.xml, one-8kHz.pcm, profile kel2), the
# speech-context document yesno.xml on yes.wav, and the SRGS grammar operator.grxml on
# speak_to_representative.wav. Then the round trip: oxahost has oxalumo synthesize a prompt through
# the Azure speech emulator (HTTPS, real speech by espeak-ng) and records it to ROOT/var/prompt.wav,
# and voxprobe recognizes that recording through oxazorv. Last, oxavesk_demo (demo/oxavesk-demo.sh)
# recognizes through oxavesk and the Azure speech emulator. Prints each NLSML result and fails when
# the words spoken were not recognized.
# Usage: demo/run-demo.sh BUILD_DIR ROOT     (ROOT: a demo root with conf/ and data/, e.g. BUILD_DIR/demo)
# VOXPROBE_LOG_PRIO (environment): voxprobe's log priority, 0-7 (default 4, warnings and errors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:?usage: run-demo.sh BUILD_DIR ROOT}
root=${2:?usage: run-demo.sh BUILD_DIR ROOT}
log_prio=${VOXPROBE_LOG_PRIO:-4}

for needed in "$build/bin/voxprobe" "$build/lib/oxazorv.so" "$build/lib/oxalumo.so" "$build/lib/oxavesk.so" \
  "$build/bin/oxahost" \
  "$root/data/one-8kHz.pcm"; do
  if [ ! -e "$needed" ]; then
    echo "demo: $needed is missing (build the targets voxprobe, oxazorv, oxalumo, oxavesk, oxahost and demo_data)" >&2
    exit 1
  fi
done
mkdir -p "$root/conf"

state=$(mktemp -d)
cleanup() {
  OXA_BUILD_DIR=$build "$top/emulators/run_google_emulator.sh" stop "$state" || true
  "$top/emulators/run_azure_emulator.sh" stop "$state/azure" >/dev/null 2>&1 || true
  "$top/emulators/run_azure_emulator.sh" stop "$state/azure-stt" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
port=$(OXA_BUILD_DIR=$build "$top/emulators/run_google_emulator.sh" start "$state" --local-recognition)
echo "demo: Google speech emulator (local recognition) on 127.0.0.1:$port"
sed "s/@PORT@/$port/" "$here/conf/oxazorv.xml.in" >"$root/conf/oxazorv.xml"

status=0
# run COMMAND WORD: one voxprobe command; the result must hold WORD as the spoken input.
run() {
  local command=$1 expected=$2 output
  echo
  echo "demo: voxprobe> $command"
  # exit waits for the run in progress; every wait of the client has a time limit.
  output=$(printf '%s\nexit\n' "$command" | "$build/bin/voxprobe" -r "$root" -l "$log_prio")
  output=$(sed 's/^>*//' <<<"$output")  # the prompts
  printf '%s\n' "${output:-(no result)}"
  if grep -qi "<input mode=\"speech\"[^>]*>$expected</input>" <<<"$output"; then
    echo "demo: recognized \"$expected\""
  else
    echo "demo: FAILED: \"$expected\" was not recognized" >&2
    status=1
  fi
}

run "run" "one"
run "run yesno.xml yes.wav" "yes"
run "run operator.grxml speak_to_representative.wav kel2" "speak to a representative"

# The round trip: text to speech through oxalumo, and that speech back to text through oxazorv.
prompt="Speak to a representative."
"$top/emulators/certs/make_test_ca.sh" "$state/certs" >/dev/null
azure_port=$("$top/emulators/run_azure_emulator.sh" start "$state/azure" \
  --tls-cert "$state/certs/server.pem" --tls-key "$state/certs/server.key")
echo
echo "demo: Azure speech emulator (text to speech over HTTPS) on 127.0.0.1:$azure_port"
conf=$(cd "$root/conf" && pwd)
cp "$state/certs/ca.pem" "$conf/azure-ca.pem"
cat >"$conf/azure-key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$azure_port/sts/v1.0/issueToken", "auth-key": "demo-key",
 "service-endpoint": "https://127.0.0.1:$azure_port/cognitiveservices/v1"}
JSON
sed -e "s|@CONF@|$conf|g" "$here/conf/oxalumo.xml.in" >"$conf/oxalumo.xml"
cp "$top/conf/oxaazurevoices.xml" "$root/conf/oxaazurevoices.xml"
mkdir -p "$root/var"
wav=$(cd "$root/var" && pwd)/prompt.wav
echo "demo: oxahost> oxalumo SPEAK \"$prompt\""
if "$build/bin/oxahost" -q -r "$root" -D PROMPT_WAV="$wav" -D PROMPT_TEXT="$prompt" \
  "$build/lib/oxalumo.so" "$here/synthesize.oxa" >"$state/synthesize.out" 2>"$state/synthesize.log"; then
  echo "demo: synthesized \"$prompt\" into $wav (PCMU 8 kHz; play it with: play $wav)"
  run "run operator.grxml $wav kel2" "speak to a representative"
else
  cat "$state/synthesize.out" >&2
  echo "demo: FAILED: oxalumo did not synthesize the prompt" >&2
  status=1
fi

# ---- oxavesk: the same kind of runs through the Azure recognizer (demo/oxavesk-demo.sh) ----
# shellcheck source=oxavesk-demo.sh
. "$here/oxavesk-demo.sh"
oxavesk_demo
# ---- end of oxavesk ----
exit $status
