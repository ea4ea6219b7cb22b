#!/usr/bin/env bash
# Starts and stops the Google speech emulator for tests written in any language.
#
#   run_google_emulator.sh start STATE_DIR [emulator options...]
#       starts it in the background on a free loopback port and returns once it
#       listens; STATE_DIR/port holds the port, STATE_DIR/pid the process id,
#       STATE_DIR/stdout.log its "PORT"/"RECORD" lines, STATE_DIR/stderr.log its log.
#   run_google_emulator.sh stop STATE_DIR
#       stops it and waits until it has exited.
#   run_google_emulator.sh run [emulator options...]
#       runs it in the foreground (first stdout line "PORT <n>").
#
# The generated protocol code is taken from $OXA_PROTO_PYTHON, else from
# $OXA_BUILD_DIR/emulators/python, else from <repo>/build/emulators/python.
set -euo pipefail
# shellcheck source=emukit/launcher.sh
. "$(dirname "$0")/emukit/launcher.sh"
launcher_main google_speech "google emulator" "$@"
