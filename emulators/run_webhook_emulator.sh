#!/usr/bin/env bash
# Starts and stops a webhook emulator (gRPC or HTTP) for tests written in any language.
#
#   run_webhook_emulator.sh start STATE_DIR --protocol grpc|http [emulator options...]
#       starts it in the background on a free loopback port and returns once it
#       listens; prints the port. STATE_DIR/port holds the port, STATE_DIR/pid the
#       process id, STATE_DIR/stdout.log its "PORT", "CALL" and "RECORD" lines,
#       STATE_DIR/stderr.log its log.
#   run_webhook_emulator.sh wait STATE_DIR COUNT [SECONDS]
#       waits until COUNT calls have been recorded (at most SECONDS, default 10) and
#       prints their record paths, one a line; exits 1 if they do not come in time.
#   run_webhook_emulator.sh arrived STATE_DIR COUNT [SECONDS]
#       the same for calls that have arrived (answered or not yet); prints their numbers.
#   run_webhook_emulator.sh stop STATE_DIR
#       stops it (calls still open are recorded first) and waits until it has exited.
#   run_webhook_emulator.sh run --protocol grpc|http [emulator options...]
#       runs it in the foreground (first stdout line "PORT <n>").
#
# The gRPC webhook's generated protocol code is taken from $OXA_PROTO_PYTHON, else from
# $OXA_BUILD_DIR/emulators/python, else from <repo>/build/emulators/python.
set -euo pipefail
# shellcheck source=emukit/launcher.sh
. "$(dirname "$0")/emukit/launcher.sh"

# await_lines STATE_DIR COUNT SECONDS WORD WHAT: the first COUNT "WORD <x>" lines of
# stdout.log, their <x> one a line; exits 1 when they do not come within SECONDS.
await_lines() {
  local state=$1 count=$2 seconds=$3 word=$4 what=$5 tail_pid line end left fraction read=0
  local found=()
  # Lines already written count however slowly this starts; a last line still without its
  # newline is left to tail.
  if [ -f "$state/stdout.log" ]; then
    while [ "${#found[@]}" -lt "$count" ] && IFS= read -r line; do
      read=$((read + 1))
      case $line in
        "$word "*) found+=("${line#"$word" }") ;;
      esac
    done <"$state/stdout.log"
  fi
  if [ "${#found[@]}" -lt "$count" ]; then
    # tail follows the log as it grows (inotify), so nothing polls; read -t bounds it, from now
    # and to the microsecond ($SECONDS counts whole seconds from the shell's start).
    exec 3< <(exec tail -n +$((read + 1)) -f "$state/stdout.log")
    tail_pid=$!
    end=$((${EPOCHREALTIME/[.,]/} + seconds * 1000000))
    while [ "${#found[@]}" -lt "$count" ]; do
      left=$((end - ${EPOCHREALTIME/[.,]/}))
      [ "$left" -gt 0 ] || break
      printf -v fraction '%06d' $((left % 1000000))
      IFS= read -r -t "$((left / 1000000)).$fraction" -u 3 line || break
      case $line in
        "$word "*) found+=("${line#"$word" }") ;;
      esac
    done
    kill "$tail_pid" 2>/dev/null || true
    exec 3<&-
  fi
  if [ "${#found[@]}" -lt "$count" ]; then
    echo "webhook emulator: ${#found[@]} of $count calls $what within ${seconds}s" >&2
    exit 1
  fi
  printf '%s\n' "${found[@]}"
}

cmd_wait() {
  [ $# -ge 2 ] || usage
  await_lines "$1" "$2" "${3:-10}" RECORD recorded
}

cmd_arrived() {
  [ $# -ge 2 ] || usage
  await_lines "$1" "$2" "${3:-10}" CALL arrived
}

launcher_main webhooks "webhook emulator" "$@"
