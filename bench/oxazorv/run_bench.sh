#!/usr/bin/env bash
# The oxazorv benchmark: N concurrent real-time recognitions in the host's server side against
# the Google speech emulator (its final results clocked), then the latency from the emulator
# handing a final result to gRPC to the host receiving RECOGNITION-COMPLETE.
# Usage: bench/oxazorv/run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]   (BUILD_DIR configured with
# -DOXA_BENCH=ON; targets recog_bench, oxazorv, demo_data, oxa_emulator_google_protos)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bench_lib.sh"
bench_init "${1:-}"
streams=${2:-100}
rounds=${3:-3}

echo '{}' >"$work/root/data/service-account.json"

# The detector ends the input; the service answers the half-close with the final result.
cat >"$work/script.json" <<JSON
{"default": {"steps": [{"on": "half_close", "final": {"transcript": "x", "confidence": 0.9}}]}}
JSON
bench_start_emulator OXA_BENCH_FINALS="$work/finals" OXA_PROTO_PYTHON="$build/emulators/python" --

cat >"$work/root/conf/oxazorv.xml" <<XML
<oxazorv gapp-credentials-file="service-account.json">
  <streaming-recognition service-uri="127.0.0.1:$port" secure-transport="false" start-of-input="internal"/>
  <speech-dtmf-input-detector speech-start-timeout="150" speech-complete-timeout="400" noinput-timeout="5000"/>
</oxazorv>
XML

"$build/bin/recog_bench" "$work/root" "$build/lib/oxazorv.so" "$build/demo/data/one.wav" "$streams" "$rounds" \
  "$work/completions" 2>"$work/bench.log" || { tail -20 "$work/bench.log"; exit 1; }

bench_latency "$work/finals" "$work/completions" final "final result sent to RECOGNITION-COMPLETE"
bench_latency "$work/finals" "$work/completions" end "stream status sent to RECOGNITION-COMPLETE"
