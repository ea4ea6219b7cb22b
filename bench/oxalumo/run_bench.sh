#!/usr/bin/env bash
# The oxalumo benchmark: N concurrent syntheses in the host's server side against the Azure speech
# emulator over TLS (its first audio of each synthesis clocked), then the time the plugin adds
# from the emulator's first audio byte to the host receiving the SPEAK's IN-PROGRESS.
# Usage: bench/oxalumo/run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]   (BUILD_DIR configured with
# -DOXA_BENCH=ON; targets oxalumo_bench, oxalumo)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]}" && pwd)
streams=${2:-50}
rounds=${3:-3}
text="Thank you for calling. Your call is important to us. Please hold the line."

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/conf" "$work/root/data"
"$top/emulators/certs/make_test_ca.sh" "$work/certs" >/dev/null

# Real-time pace, as the service streams: 100 ms of audio per chunk, one chunk each 100 ms.
echo '{"tts": {"default": {"pace": 1, "chunk_ms": 100}}}' >"$work/script.json"
mkfifo "$work/port"
exec 3<>"$work/port"
OXA_EMULATORS_DIR=$top/emulators OXA_BENCH_FIRSTS=$work/firsts PYTHONPATH=$top/emulators \
  /usr/bin/python3 "$here/timed_emulator.py" --port 0 --port-file "$work/port" --script "$work/script.json" \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key" >"$work/emulator.out" \
  2>"$work/emulator.log" &
pid=$!
read -r -t 30 -u 3 port && [ "$port" != FAIL ] || { cat "$work/emulator.log"; exit 1; }
exec 3<&-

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

/usr/bin/python3 - "$work/firsts" "$work/responses" <<'PY'
import sys
firsts = {}
for line in open(sys.argv[1]):
    _, guid, when = line.split()
    firsts[guid] = float(when)
lat = sorted((float(t) - firsts[g]) * 1000 for g, t in (l.split() for l in open(sys.argv[2])) if g in firsts)
if not lat:
    sys.exit("no IN-PROGRESS matched the emulator's clock")
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"first audio byte sent to IN-PROGRESS, {len(lat)} syntheses: "
      f"p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")
PY
