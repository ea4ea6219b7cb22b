#!/usr/bin/env bash
# Microsoft's Speech SDK for JavaScript (pinned in package-lock.json) against the
# Azure speech emulator: the SDK's recognitions must get the scripted results, and
# the emulator must find nothing wrong in what the SDK sent.
#
#   run_sdk_test.sh BUILD_DIR
#
# The SDK is installed with `npm ci` into BUILD_DIR/emulators/azure_sdk (npm's cache
# serves later build trees); node_modules never enters the source tree.
set -euo pipefail
build=$(mkdir -p "${1:?usage: run_sdk_test.sh BUILD_DIR}" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
emulators=$(cd "$here/../.." && pwd)
work=$build/emulators/azure_sdk
mkdir -p "$work"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "run_sdk_test: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# One install at a time per build tree; reinstalled only when the lock file changes.
exec 9>"$work/.install.lock"
flock 9
stamp=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ ! -d "$work/node_modules" ] || [ "$(cat "$work/.installed" 2>/dev/null)" != "$stamp" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  rm -f "$work/.installed"
  (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
  echo "$stamp" >"$work/.installed"
fi
exec 9>&-

run=$(mktemp -d "$work/run.XXXXXX")
cleanup() {
  "$emulators/run_azure_emulator.sh" stop "$run/emulator" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
port=$("$emulators/run_azure_emulator.sh" start "$run/emulator" \
  --script "$here/script.json" --record-dir "$run/records")

status=0
(cd "$here" && EMULATOR_PORT=$port NODE_PATH=$work/node_modules node --test sdk.test.js) || status=1

# Stopped first, so the record of every connection is on disk.
"$emulators/run_azure_emulator.sh" stop "$run/emulator"
/usr/bin/python3 - "$run/records" <<'PY' || status=1
import glob, json, sys
records = [json.load(open(p)) for p in sorted(glob.glob(sys.argv[1] + "/stream-*.json"))]
speech = [r for r in records if r["kind"] == "speech"]
bad = [(r["number"], r["problems"]) for r in records if r["problems"]]
turns = [t for r in speech for t in r["turns"]]
print(f"emulator: {len(speech)} SDK connections, {len(turns)} turns, problems: {bad or 'none'}")
ok = len(speech) == 2 and not bad and turns and all(t["audio_bytes"] and t["end_of_stream"] for t in turns)
sys.exit(0 if ok else 1)
PY
if [ $status -ne 0 ]; then
  echo "--- emulator log"; cat "$run/emulator/stderr.log" 2>/dev/null || true
fi
exit $status
