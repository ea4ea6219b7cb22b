#!/usr/bin/env bash
# The oxazorv benchmark: N concurrent real-time recognitions in the host's server side against a
# Google speech peer that clocks its final results, then the latency from the peer handing a
# final result to gRPC to the host receiving RECOGNITION-COMPLETE, the peer's CPU, and the spread
# of the key figures over RUNS runs.
# Usage: bench/oxazorv/run_bench.sh BUILD_DIR [STREAMS [ROUNDS [RUNS]]]   (BUILD_DIR configured
# with -DOXA_BENCH=ON; targets recog_bench, oxazorv, demo_data, fake_google_speech, and
# oxa_emulator_google_protos for the Python peer)
# Environment: RUNS (default 1); OXA_BENCH_PEER=native (default: fake_google_speech, C++, one
# thread) or python (the Google speech emulator, timed_emulator.py, which fills a core at about
# 2000 streams); OXA_BENCH_TLS=1 (native peer only): TLS to the peer, which a throw-away CA
# signed, and the service account's signed tokens, as a deployment talks to Google;
# OXA_BENCH_STREAM_LIMIT=N (native peer only, default 100 as Google's front ends): the concurrent
# streams the peer takes per connection, 0 for no limit; OXA_BENCH_SETTINGS: further attributes of
# the plugin's streaming-recognition element; OXA_BENCH_KEEP=DIR keeps each run's output, the
# peer's marks and CPU samples and the completions there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bench_lib.sh"
bench_init "${1:-}"
streams=${2:-100}
rounds=${3:-3}
runs=${4:-${RUNS:-1}}
peer=${OXA_BENCH_PEER:-native}
tls=${OXA_BENCH_TLS:-}
stream_limit=${OXA_BENCH_STREAM_LIMIT:-100}
if [ -n "$tls" ] && [ "$peer" != native ]; then
  echo "OXA_BENCH_TLS: with the native peer only" >&2
  exit 2
fi
if [ -n "$tls" ]; then
  "$top/emulators/certs/make_test_ca.sh" "$work/root/data/tls"
fi

echo '{}' >"$work/root/data/service-account.json"
# The detector ends the input; the service answers the half-close with the final result.
cat >"$work/script.json" <<JSON
{"default": {"steps": [{"on": "half_close", "final": {"transcript": "x", "confidence": 0.9}}]}}
JSON

start_peer() {
  : >"$work/finals"
  case $peer in
    native)
      bench_start_peer -- "$build/bin/fake_google_speech" --port-file "$work/port" --marks "$work/finals" \
        --max-concurrent-streams "$stream_limit" \
        ${tls:+--tls-cert "$work/root/data/tls/server.pem" --tls-key "$work/root/data/tls/server.key"}
      ;;
    python)
      bench_start_emulator OXA_BENCH_FINALS="$work/finals" OXA_PROTO_PYTHON="$build/emulators/python" --
      ;;
    *)
      echo "OXA_BENCH_PEER: native or python, not $peer" >&2
      exit 2
      ;;
  esac
  if [ -n "$tls" ]; then
    service='gapp-credentials-file="tls/service-account.json" ssl-roots-file="tls/ca.pem"'
    transport=true
  else
    service='gapp-credentials-file="service-account.json"'
    transport=false
  fi
  cat >"$work/root/conf/oxazorv.xml" <<XML
<oxazorv $service>
  <streaming-recognition service-uri="127.0.0.1:$port" secure-transport="$transport" start-of-input="internal" ${OXA_BENCH_SETTINGS:-}/>
  <speech-dtmf-input-detector speech-start-timeout="150" speech-complete-timeout="400" noinput-timeout="5000"/>
</oxazorv>
XML
}

report_latency() {
  bench_latency "$work/finals" "$work/completions" final "final result sent to RECOGNITION-COMPLETE"
  bench_latency "$work/finals" "$work/completions" end "stream status sent to RECOGNITION-COMPLETE"
  bench_latency "$work/finals" "$work/completions" start "RECOGNIZE sent to the stream's arrival" --since-request
}

[ "$peer" = native ] && bench_note=" taking ${stream_limit/#0/any number of} streams per connection"
bench_note+="${OXA_BENCH_SETTINGS:+, plugin $OXA_BENCH_SETTINGS}"
bench_runs oxazorv
