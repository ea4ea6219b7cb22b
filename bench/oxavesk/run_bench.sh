#!/usr/bin/env bash
# The oxavesk benchmark: N concurrent real-time recognitions of 8 kHz calls (converted to 16 kHz by
# the plugin) in the host's server side against an Azure speech peer that clocks its phrases, then
# the latency from the peer writing the phrase to the host receiving RECOGNITION-COMPLETE, the
# peer's CPU, and the spread of the key figures over RUNS runs.
# Usage: bench/oxavesk/run_bench.sh BUILD_DIR [STREAMS [ROUNDS [RUNS]]]   (BUILD_DIR configured
# with -DOXA_BENCH=ON; targets recog_bench, oxavesk, demo_data, fake_azure_speech)
# Environment: RUNS (default 1); OXA_BENCH_PEER=native (default: fake_azure_speech, C++, one
# thread) or python (the Azure speech emulator, timed_emulator.py, which is the limit at about
# 1000 streams); OXA_BENCH_TLS=1 (either peer): TLS to the peer, which a throw-away CA signed, for
# the token and the WebSocket (wss), as a deployment talks to Azure; OXA_BENCH_KEEP=DIR keeps each
# run's output, the peer's marks and CPU samples and the completions there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bench_lib.sh"
bench_init "${1:-}"
streams=${2:-100}
rounds=${3:-3}
runs=${4:-${RUNS:-1}}
peer=${OXA_BENCH_PEER:-native}
tls=${OXA_BENCH_TLS:-}
scheme=http
tls_options=()
if [ -n "$tls" ]; then
  "$top/emulators/certs/make_test_ca.sh" "$work/root/data/tls"
  # The plugin upgrades an https service address to a WebSocket over TLS.
  scheme=https
  tls_options=(--tls-cert "$work/root/data/tls/server.pem" --tls-key "$work/root/data/tls/server.key")
fi

# The detector ends the input; the service answers the end of stream with the phrase and ends
# the turn, on the channel's one connection, round after round.
cat >"$work/script.json" <<JSON
{"speech": {"default": {"default_turn": {"steps": [
  {"on": "end_of_stream", "phrase": {"text": "x", "confidence": 0.9}}]}}}}
JSON

start_peer() {
  : >"$work/finals"
  case $peer in
    native)
      bench_start_peer -- "$build/bin/fake_azure_speech" --port-file "$work/port" --marks "$work/finals" \
        "${tls_options[@]}"
      ;;
    python)
      bench_start_emulator OXA_BENCH_FINALS="$work/finals" -- "${tls_options[@]}"
      ;;
    *)
      echo "OXA_BENCH_PEER: native or python, not $peer" >&2
      exit 2
      ;;
  esac
  cat >"$work/root/data/key.json" <<JSON
{"auth-endpoint": "$scheme://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "bench-key"}
JSON
  cat >"$work/root/conf/oxavesk.xml" <<XML
<oxavesk subscription-key-file="key.json"${tls:+ ssl-roots-file=\"tls/ca.pem\"}>
  <ws-streaming-recognition start-of-input="internal" connect-timeout="10000"/>
  <service-endpoints>
    <service-endpoint service-uri="$scheme://127.0.0.1:$port/speech/recognition/interactive/cognitiveservices/v1"/>
  </service-endpoints>
  <speech-dtmf-input-detector speech-start-timeout="150" speech-complete-timeout="400" noinput-timeout="5000"/>
</oxavesk>
XML
}

report_latency() {
  bench_latency "$work/finals" "$work/completions" final "final result (phrase) sent to RECOGNITION-COMPLETE"
}

bench_runs oxavesk oxavesk 8000
