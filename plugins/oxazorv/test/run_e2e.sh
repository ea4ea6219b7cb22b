#!/usr/bin/env bash
# One end-to-end case of oxazorv against the Google speech emulator; see the shared runner.
#
#   run_e2e.sh OXAHOST PLUGIN BUILD_DIR CASE_DIR
exec "$(dirname "$0")/../../common/test/e2e/run_e2e.sh" oxazorv run_google_emulator.sh "$@"
