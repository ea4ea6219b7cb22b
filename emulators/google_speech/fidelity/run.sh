#!/usr/bin/env bash
# The Google speech emulator checked by Google's own Node client (@google-cloud/speech, pinned
# with its dependencies in package-lock.json): installs the locked packages into
# BUILD_DIR/emulators/google_speech_fidelity/node_modules (again only when the lock changes; npm's
# cache serves later trees) and runs streaming.test.js with node's test runner.
# Usage: run.sh BUILD_DIR     (the build tree holding the emulator's generated protocol code)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
work=$build/emulators/google_speech_fidelity

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fidelity: $tool not found (scripts/setup.sh installs nodejs and npm)" >&2
    exit 1
  fi
done

mkdir -p "$work"
# Both build trees may run this at once: one install at a time per tree.
exec 9>"$work/.install.lock"
flock 9
want=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
stamp=$work/node_modules/.oxa-installed
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  # The packages' own install scripts are not needed to run them as a client.
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error)
  echo "$want" >"$stamp"
fi
exec 9>&-

export OXA_BUILD_DIR=$build
export NODE_PATH=$work/node_modules
exec node --test "$here/streaming.test.js"
