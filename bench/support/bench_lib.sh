# What the plugin benchmark scripts share; sourced after `set -euo pipefail`, with $here set to
# the script's folder. bench_init sets $top, $build, a scratch $work (removed on exit, with the
# emulator) and the root's conf and data folders.
bench_init() {
  top=$(cd "$here/../.." && pwd)
  build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [STREAMS [ROUNDS]]}" && pwd)
  work=$(mktemp -d)
  pid=
  trap bench_cleanup EXIT
  mkdir -p "$work/root/conf" "$work/root/data"
}

bench_cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}

# bench_start_emulator [NAME=VALUE...] -- [OPTION...]: the folder's timed_emulator.py on a free
# port with the script $work/script.json and the environment given; sets $port.
bench_start_emulator() {
  local env=()
  while [ "$1" != -- ]; do
    env+=("$1")
    shift
  done
  shift
  mkfifo "$work/port"
  exec 3<>"$work/port"
  env OXA_EMULATORS_DIR="$top/emulators" PYTHONPATH="$top/emulators" "${env[@]}" \
    /usr/bin/python3 "$here/timed_emulator.py" --port 0 --port-file "$work/port" \
    --script "$work/script.json" "$@" >"$work/emulator.out" 2>"$work/emulator.log" &
  pid=$!
  read -r -t 30 -u 3 port && [ "$port" != FAIL ] || { cat "$work/emulator.log"; exit 1; }
  exec 3<&-
}

# bench_latency MARKS DONE KIND WHAT: percentiles of the time from each "KIND <key> <time>" line of
# the emulator's MARKS to the "<key> <time>" line of the benchmark's DONE.
bench_latency() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
marks_file, done_file, kind, what = sys.argv[1:5]
marks = {}
for line in open(marks_file):
    k, key, when = line.split()
    if k == kind:
        marks[key] = float(when)
done = [line.split() for line in open(done_file)]
lat = sorted((float(t) - marks[key]) * 1000 for key, t in done if key in marks)
if not lat:
    sys.exit(f"no line of {done_file} matched the emulator's clock")
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"{what}, {len(lat)}: p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")
PY
}
