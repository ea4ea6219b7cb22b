"""The Azure speech emulator with a clock on its phrases, for the oxavesk benchmark.

Every Success phrase goes out with the transcript "s<connection>t<turn>", and the wall-clock time
(CLOCK_REALTIME, as time.time() reads it) just before it is written is appended to the file named
by $OXA_BENCH_FINALS as "final <connection>t<turn> <time>"; the time the turn's turn.end is about
to go out follows as "end <connection>t<turn> <time>". The benchmark matches the transcript in
RECOGNITION-COMPLETE with these lines. Options are the emulator's own."""
import json
import os
import sys
import time

sys.path.insert(0, os.environ["OXA_EMULATORS_DIR"])

from azure_speech import server, speech  # noqa: E402

_finals = open(os.environ["OXA_BENCH_FINALS"], "a", buffering=1)
_send_message = speech.SpeechConnection._send_message


def _timed_send_message(self, turn, path, body, step=None, headers=None):
    mark = f"{self.number}t{turn.index}" if turn is not None else None
    if path == "speech.phrase" and mark and isinstance(body, dict) and body.get("NBest"):
        for alternative in body["NBest"]:
            for form in ("Lexical", "ITN", "MaskedITN", "Display"):
                alternative[form] = f"s{mark}"
        body = json.dumps(body, separators=(",", ":"))
        _finals.write(f"final {mark} {time.time():.6f}\n")
    elif path == "turn.end" and mark:
        _finals.write(f"end {mark} {time.time():.6f}\n")
    _send_message(self, turn, path, body, step, headers)


speech.SpeechConnection._send_message = _timed_send_message
server.main()
