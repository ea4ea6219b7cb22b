# What the plugin benchmark scripts share; sourced after `set -euo pipefail`, with $here set to
# the script's folder. bench_init sets $top, $build, a scratch $work (removed on exit, with the
# peer and its CPU sampler) and the root's conf and data folders.
bench_init() {
  top=$(cd "$here/../.." && pwd)
  build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]}" && pwd)
  work=$(mktemp -d)
  pid=
  sampler=
  trap bench_cleanup EXIT
  mkdir -p "$work/root/conf" "$work/root/data"
}

bench_cleanup() {
  bench_stop_peer
  rm -rf "$work"
}

# bench_start_peer [NAME=VALUE...] -- COMMAND...: the peer service, started with the environment
# given; COMMAND names the FIFO $work/port as its port file. Sets $port and $pid, and samples the
# peer's CPU time into $work/peer.cpu (see bench_peer_cpu).
bench_start_peer() {
  local env=()
  while [ "$1" != -- ]; do
    env+=("$1")
    shift
  done
  shift
  rm -f "$work/port"
  mkfifo "$work/port"
  exec 3<>"$work/port"
  env "${env[@]}" "$@" >"$work/peer.out" 2>"$work/peer.log" &
  pid=$!
  read -r -t 30 -u 3 port && [ "$port" != FAIL ] || { cat "$work/peer.log"; exit 1; }
  exec 3<&-
  bench_sample_cpu "$pid" >"$work/peer.cpu" &
  sampler=$!
}

# bench_start_emulator [NAME=VALUE...] -- [OPTION...]: the folder's timed_emulator.py as the peer
# (see bench_start_peer), with the script $work/script.json.
bench_start_emulator() {
  local i=1
  while [ "${!i}" != -- ]; do i=$((i + 1)); done
  bench_start_peer OXA_EMULATORS_DIR="$top/emulators" PYTHONPATH="$top/emulators" "${@:1:i-1}" -- \
    /usr/bin/python3 "$here/timed_emulator.py" --port 0 --port-file "$work/port" --script "$work/script.json" \
    "${@:i+1}"
}

# Ends the peer (which may write its marks as it goes) and its sampler.
bench_stop_peer() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=
  sampler=
}

# bench_sample_cpu PID: "<CLOCK_REALTIME seconds> <user+system clock ticks>" of the process every
# quarter second while it lives.
bench_sample_cpu() {
  local line fields
  while read -r line 2>/dev/null <"/proc/$1/stat"; do
    fields=(${line##*) })
    echo "$EPOCHREALTIME $((fields[11] + fields[12]))"
    sleep 0.25
  done
}

# bench_peer_cpu SAMPLES FROM TO: the peer's CPU over the measured rounds (FROM..TO, CLOCK_REALTIME
# seconds), mean and the busiest sampling interval, in % of one core.
bench_peer_cpu() {
  /usr/bin/python3 - "$@" "$(getconf CLK_TCK)" <<'PY'
import sys
path, start, end, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
samples = [tuple(map(float, line.split())) for line in open(path) if len(line.split()) == 2]
inside = [s for s in samples if start <= s[0] <= end]
if len(inside) < 2:
    sys.exit("peer cpu: too few samples in the measured rounds")
mean = (inside[-1][1] - inside[0][1]) / hz / (inside[-1][0] - inside[0][0]) * 100
busiest = max((b[1] - a[1]) / hz / (b[0] - a[0]) * 100 for a, b in zip(inside, inside[1:]))
print(f"peer cpu over the measured rounds: mean {mean:.0f} %, max {busiest:.0f} % of a core")
PY
}

# bench_runs PLUGIN [RECOG_BENCH_OPTION...]: $runs runs of recog_bench with build/lib/PLUGIN.so
# ($streams streams, $rounds rounds), each against a fresh peer from the caller's start_peer; each
# run's output gets the peer's CPU and the caller's report_latency lines, is kept in
# $OXA_BENCH_KEEP when set, and printed; then the spread over the runs. $bench_note, when set, goes
# on the first line after the peer.
bench_runs() {
  local plugin=$1 run out window f outputs=()
  shift
  echo "peer $peer${tls:+ over TLS}${bench_note:-}, streams $streams, rounds $rounds, runs $runs"
  for run in $(seq 1 "$runs"); do
    out=$work/run$run.out
    start_peer
    "$build/bin/recog_bench" "$work/root" "$build/lib/$plugin.so" "$build/demo/data/one.wav" "$streams" "$rounds" \
      "$work/completions" "$@" >"$out" 2>"$work/bench.log" || { cat "$out"; tail -20 "$work/bench.log"; exit 1; }
    window=$(sed -n 's/^measured rounds from \([0-9.]*\) to \([0-9.]*\) .*/\1 \2/p' "$out")
    # A native peer writes its marks as it ends.
    bench_stop_peer
    # shellcheck disable=SC2086
    bench_peer_cpu "$work/peer.cpu" $window >>"$out"
    report_latency >>"$out"
    if [ -n "${OXA_BENCH_KEEP:-}" ]; then
      mkdir -p "$OXA_BENCH_KEEP"
      cp "$out" "$OXA_BENCH_KEEP/run$run.out"
      for f in finals completions peer.cpu peer.log bench.log; do cp "$work/$f" "$OXA_BENCH_KEEP/run$run.$f"; done
    fi
    echo "--- run $run"
    cat "$out"
    outputs+=("$out")
  done
  echo "--- spread over $runs runs"
  bench_spread "${outputs[@]}"
}

# bench_latency MARKS DONE KIND WHAT [--since-request]: percentiles of the time from each
# "KIND <key> <time>" line of the peer's MARKS to the "<key> <time> <request time>" line of the
# benchmark's DONE; with --since-request, from the request time to the mark instead (nothing when
# the peer has no such marks).
bench_latency() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
marks_file, done_file, kind, what = sys.argv[1:5]
since_request = sys.argv[5:] == ["--since-request"]
marks = {}
for line in open(marks_file):
    k, key, when = line.split()
    if k == kind:
        marks[key] = float(when)
if since_request and not marks:
    sys.exit(0)
done = [line.split() for line in open(done_file)]
if since_request:
    lat = sorted((marks[d[0]] - float(d[2])) * 1000 for d in done if d[0] in marks)
else:
    lat = sorted((float(d[1]) - marks[d[0]]) * 1000 for d in done if d[0] in marks)
if not lat:
    sys.exit(f"no line of {done_file} matched the emulator's clock")
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"{what}, {len(lat)}: p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")
PY
}

# bench_spread OUTPUT...: the key figures of each run's output (a recog_bench run with its peer's
# CPU and latency lines), one line a run, then their min / median / max over the runs.
bench_spread() {
  /usr/bin/python3 - "$@" <<'PY'
import re
import statistics
import sys

keys = [
    ("late", r"media ticks \d+, more than one period late (\d+)", "{:.0f}"),
    ("overran", r"\(work overran (\d+)", "{:.0f}"),
    ("wake-late", r"wake-up late (\d+)\)", "{:.0f}"),
    ("tick-cpu-ms", r"media thread cpu per tick: mean ([\d.]+) ms", "{:.3f}"),
    ("tick-cpu-p99", r"media thread cpu per tick: .*p99 ([\d.]+) ms", "{:.2f}"),
    ("dropped", r", dropped (\d+)", "{:.0f}"),
    ("top-thread-cpu%", r"waiting for one: \S+ (\d+)/", "{:.0f}"),
    ("top-thread-wait%", r"waiting for one: \S+ \d+/(\d+)", "{:.0f}"),
    ("probe-late", r"bare jitter probe: wake-ups \d+, more than one period late (\d+)", "{:.0f}"),
    ("probe-p50-ms", r"bare jitter probe: .*lateness p50 ([\d.]+) ms", "{:.2f}"),
    ("probe-p99-ms", r"bare jitter probe: .*lateness .*p99 ([\d.]+) ms", "{:.2f}"),
    ("probe-worst-ms", r"bare jitter probe: .*latest ([\d.]+) ms", "{:.1f}"),
    ("p50-ms", r"^final result [^\n]*p50 ([\d.]+) ms", "{:.2f}"),
    ("p99-ms", r"^final result [^\n]*p99 ([\d.]+) ms", "{:.2f}"),
    ("start-p50-ms", r"^RECOGNIZE sent to the stream's arrival[^\n]*p50 ([\d.]+) ms", "{:.2f}"),
    ("start-p99-ms", r"^RECOGNIZE sent to the stream's arrival[^\n]*p99 ([\d.]+) ms", "{:.2f}"),
    ("cpu-ms/stream-s", r"([\d.]+) ms per stream-second of call", "{:.3f}"),
    ("peer-cpu-%", r"peer cpu over the measured rounds: mean (\d+) %", "{:.0f}"),
    ("peer-max-%", r"peer cpu over the measured rounds: .*max (\d+) %", "{:.0f}"),
    ("failed", r"recognitions without a result: (\d+)", "{:.0f}"),
]
runs = []
for path in sys.argv[1:]:
    text = open(path).read()
    figures = {}
    for name, pattern, _ in keys:
        m = re.search(pattern, text, re.M)
        figures[name] = float(m.group(1)) if m else None
    runs.append(figures)
width = max(len(k[0]) for k in keys)
print("run".ljust(width), *[f"{i + 1:>8}" for i in range(len(runs))], "     min   median      max")
for name, _, fmt in keys:
    values = [r[name] for r in runs]
    cells = [fmt.format(v) if v is not None else "-" for v in values]
    known = [v for v in values if v is not None]
    spread = [fmt.format(f(known)) for f in (min, statistics.median, max)] if known else ["-"] * 3
    print(name.ljust(width), *[f"{c:>8}" for c in cells], *[f"{c:>8}" for c in spread])
PY
}
