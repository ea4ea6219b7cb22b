#!/usr/bin/env bash
# The oxalumo benchmark: N concurrent syntheses in the host's server side against the Azure speech
# emulator over TLS (its first audio of each synthesis clocked), then the time the plugin adds
# from the emulator's first audio byte to the host receiving the SPEAK's IN-PROGRESS.
# Usage: bench/oxalumo/run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]   (BUILD_DIR configured with
# -DOXA_BENCH=ON; targets oxalumo_bench, oxalumo)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bench_lib.sh"
bench_init "${1:-}"
streams=${2:-50}
rounds=${3:-3}
text="Thank you for calling. Your call is important to us. Please hold the line."

"$top/emulators/certs/make_test_ca.sh" "$work/certs" >/dev/null

# Real-time pace, as the service streams: 100 ms of audio per chunk, one chunk each 100 ms.
echo '{"tts": {"default": {"pace": 1, "chunk_ms": 100}}}' >"$work/script.json"
bench_start_emulator OXA_BENCH_FIRSTS="$work/firsts" -- \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key"

cp "$work/certs/ca.pem" "$work/root/data/ca.pem"
cat >"$work/root/data/key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "bench",
 "service-endpoint": "https://127.0.0.1:$port/cognitiveservices/v1"}
JSON
cp "$top/conf/oxaazurevoices.xml" "$work/root/conf/"
cat >"$work/root/conf/oxalumo.xml" <<XML
<oxalumo subscription-key-file="key.json" ssl-roots-file="ca.pem">
  <synth-settings persistent-connection="true" request-timeout="30"/>
</oxalumo>
XML

"$build/bin/oxalumo_bench" "$work/root" "$build/lib/oxalumo.so" "$streams" "$rounds" "$text" "$work/responses" \
  2>"$work/bench.log" || { tail -20 "$work/bench.log"; exit 1; }

bench_latency "$work/firsts" "$work/responses" first "first audio byte sent to IN-PROGRESS"
