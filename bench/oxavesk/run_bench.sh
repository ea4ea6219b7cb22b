#!/usr/bin/env bash
# The oxavesk benchmark: N concurrent real-time recognitions of 8 kHz calls (converted to 16 kHz by
# the plugin) in the host's server side against the Azure speech emulator (its phrases clocked),
# then the latency from the emulator writing the phrase to the host receiving
# RECOGNITION-COMPLETE.
# Usage: bench/oxavesk/run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]   (BUILD_DIR configured with
# -DOXA_BENCH=ON; targets recog_bench, oxavesk, demo_data)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bench_lib.sh"
bench_init "${1:-}"
streams=${2:-100}
rounds=${3:-3}


# The detector ends the input; the service answers the end of stream with the phrase and ends
# the turn, on the channel's one connection, round after round.
cat >"$work/script.json" <<JSON
{"speech": {"default": {"default_turn": {"steps": [
  {"on": "end_of_stream", "phrase": {"text": "x", "confidence": 0.9}}]}}}}
JSON
bench_start_emulator OXA_BENCH_FINALS="$work/finals" --

cat >"$work/root/data/key.json" <<JSON
{"auth-endpoint": "http://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "bench-key"}
JSON
cat >"$work/root/conf/oxavesk.xml" <<XML
<oxavesk subscription-key-file="key.json">
  <ws-streaming-recognition start-of-input="internal" connect-timeout="10000"/>
  <service-endpoints>
    <service-endpoint service-uri="http://127.0.0.1:$port/speech/recognition/interactive/cognitiveservices/v1"/>
  </service-endpoints>
  <speech-dtmf-input-detector speech-start-timeout="150" speech-complete-timeout="400" noinput-timeout="5000"/>
</oxavesk>
XML

"$build/bin/recog_bench" "$work/root" "$build/lib/oxavesk.so" "$build/demo/data/one.wav" "$streams" "$rounds" \
  "$work/completions" oxavesk 8000 2>"$work/bench.log" || { tail -20 "$work/bench.log"; exit 1; }

bench_latency "$work/finals" "$work/completions" final "phrase written to RECOGNITION-COMPLETE"
