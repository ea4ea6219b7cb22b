#!/usr/bin/env bash
# The oxavesk benchmark: N concurrent real-time recognitions of 8 kHz calls (converted to 16 kHz by
# the plugin) in the host's server side against the Azure speech emulator (its phrases clocked),
# then the latency from the emulator writing the phrase to the host receiving
# RECOGNITION-COMPLETE.
# Usage: bench/oxavesk/run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]   (BUILD_DIR configured with
# -DOXA_BENCH=ON; targets recog_bench, oxavesk, demo_data)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]}" && pwd)
streams=${2:-100}
rounds=${3:-3}

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/conf" "$work/root/data"

# The detector ends the input; the service answers the end of stream with the phrase and ends
# the turn, on the channel's one connection, round after round.
cat >"$work/script.json" <<JSON
{"speech": {"default": {"default_turn": {"steps": [
  {"on": "end_of_stream", "phrase": {"text": "x", "confidence": 0.9}}]}}}}
JSON
mkfifo "$work/port"
exec 3<>"$work/port"
OXA_EMULATORS_DIR=$top/emulators OXA_BENCH_FINALS=$work/finals PYTHONPATH=$top/emulators \
  /usr/bin/python3 "$here/timed_emulator.py" --port 0 --port-file "$work/port" --script "$work/script.json" \
  >"$work/emulator.out" 2>"$work/emulator.log" &
pid=$!
read -r -t 30 -u 3 port && [ "$port" != FAIL ] || { cat "$work/emulator.log"; exit 1; }
exec 3<&-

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

/usr/bin/python3 - "$work/finals" "$work/completions" <<'PY'
import sys
marks = {"final": {}, "end": {}}
for line in open(sys.argv[1]):
    kind, turn, when = line.split()
    marks[kind][turn] = float(when)
done = [line.split() for line in open(sys.argv[2])]
lat = sorted((float(t) - marks["final"][s]) * 1000 for s, t in done if s in marks["final"])
if not lat:
    sys.exit("no completion matched the emulator's clock")
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"phrase written to RECOGNITION-COMPLETE, {len(lat)} recognitions: "
      f"p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")
PY
